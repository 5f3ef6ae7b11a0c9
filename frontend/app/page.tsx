"use client";

import { useEffect, useState } from "react";
import { GetAppVersion } from "@/lib/bindings/app";
import { On } from "@/lib/bridge";

// The main window's first page; the real views come later.
export default function MainPage() {
  const [version, setVersion] = useState<string | null>(null);
  const [lastEvent, setLastEvent] = useState<string | null>(null);

  useEffect(() => {
    GetAppVersion()
      .then((v) => {
        setVersion(v);
        console.info(`velto: app version ${v}`);
      })
      .catch((err) => console.error("Failed to get app version:", err));
    const off = On("*", (ev) => setLastEvent(ev.name));
    return off;
  }, []);

  return (
    <div className="relative flex h-full flex-col items-center justify-center gap-4 rounded-2xl bg-neutral-900 text-white">
      {/* The frameless window is moved by its top 50 pixels. */}
      <div className="absolute inset-x-0 top-0 h-[50px]" style={{ "--velto-drag": "drag" } as React.CSSProperties} />
      <img src="/images/logo.png" alt="" width={96} height={96} className="rounded-xl" />
      <h1 className="text-3xl font-semibold tracking-tight">Velto</h1>
      <p className="text-sm text-neutral-400" data-testid="version">
        {version === null ? "Starting…" : `Version ${version}`}
      </p>
      <p className="text-xs text-neutral-500" data-testid="last-event">
        {lastEvent ?? ""}
      </p>
    </div>
  );
}
