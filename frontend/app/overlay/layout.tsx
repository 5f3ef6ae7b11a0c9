import type { Metadata } from "next";

export const metadata: Metadata = {
  title: "velto - Overlay",
  description: "Recording overlay",
  icons: { icon: "/images/logo.png" },
};

export default function OverlayLayout({ children }: { children: React.ReactNode }) {
  return <div className="dark h-full overflow-hidden bg-transparent p-0 m-0">{children}</div>;
}
