import type { Metadata, Viewport } from "next";
import { GeistMono } from "geist/font/mono";
import { GeistSans } from "geist/font/sans";
import { MotionPreferences } from "@/components/motion-preferences";
import { ThemeProvider } from "@/components/theme-provider";
import "./globals.css";

export const metadata: Metadata = {
  title: "Velto",
  description: "Voice transcription powered by Whisper",
  icons: { icon: "/images/logo.png" },
};

export const viewport: Viewport = { width: "device-width", initialScale: 1 };

export default function RootLayout({ children }: { children: React.ReactNode }) {
  return (
    <html lang="en" suppressHydrationWarning>
      <body
        className={`${GeistSans.variable} ${GeistMono.variable} antialiased`}
        style={{ textRendering: "optimizeLegibility" }}
      >
        <ThemeProvider attribute="class" defaultTheme="system" enableSystem disableTransitionOnChange>
          <MotionPreferences>
            <div className="flex h-screen flex-col bg-transparent border-0 outline-none ring-0">
              <main className="flex-1 overflow-hidden">{children}</main>
            </div>
          </MotionPreferences>
        </ThemeProvider>
      </body>
    </html>
  );
}
