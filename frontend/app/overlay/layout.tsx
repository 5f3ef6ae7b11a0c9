import type { Metadata } from "next";
import { ThemeProvider } from "@/components/theme-provider";

export const metadata: Metadata = {
  title: "velto - Overlay",
  description: "Recording overlay",
  icons: { icon: "/images/logo.png" },
};

// The overlay draws only fixed colours on a transparent, borderless body.
export default function OverlayLayout({ children }: { children: React.ReactNode }) {
  return (
    <ThemeProvider attribute="class" defaultTheme="dark" enableSystem={false}>
      <div className="dark m-0 h-full overflow-hidden border-0 bg-transparent p-0 shadow-none outline-none">
        {children}
      </div>
    </ThemeProvider>
  );
}
