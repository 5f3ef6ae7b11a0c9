import type { Metadata } from "next";

export const metadata: Metadata = { title: "Voice Input Debug" };

export default function DebugVoiceLayout({ children }: { children: React.ReactNode }) {
  return children;
}
