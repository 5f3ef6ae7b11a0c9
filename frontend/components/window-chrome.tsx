"use client";

import * as React from "react";
import { AppWindow } from "@/lib/bridge";
import { cn } from "@/lib/utils";

// The main window is frameless: its pages draw the window buttons and mark where it can be
// dragged (the shell reads the style property --velto-drag under the pointer).
export const drag = { "--velto-drag": "drag" } as React.CSSProperties;
export const noDrag = { "--velto-drag": "no-drag" } as React.CSSProperties;

// Three round buttons that close (hide), minimise and maximise the window, named as this
// desktop names them; in a row, or `vertical` one above the other (the sidebar's icon rail).
// They stay above the page's dialogs and take the pointer while one is open, as a title bar's
// buttons would.
export function WindowControls({ vertical = false }: { vertical?: boolean }) {
  const buttons = [
    { label: "Close", fill: "#FF5F57", border: "#E0443E", glyph: "#4c0002", path: "M3 3l6 6M9 3l-6 6", act: AppWindow.hide },
    { label: "Minimize", fill: "#FEBC2E", border: "#D89E24", glyph: "#5c3e03", path: "M2.5 6h7", act: AppWindow.minimise },
    { label: "Maximize", fill: "#28C840", border: "#1AAB29", glyph: "#0a5214", path: "M6 2.5v7M2.5 6h7", act: AppWindow.toggleMaximise },
  ];
  return (
    <div
      className={cn("group pointer-events-auto relative z-[60] flex items-center gap-2", vertical && "flex-col")}
      style={noDrag}
      data-testid="window-controls"
      data-window-controls
    >
      {buttons.map((b) => (
        <button
          key={b.label}
          type="button"
          aria-label={b.label}
          title={b.label}
          onClick={b.act}
          className="flex size-3 items-center justify-center rounded-full border outline-none focus-visible:ring-2 focus-visible:ring-ring"
          style={{ ...noDrag, background: b.fill, borderColor: b.border }}
        >
          <svg viewBox="0 0 12 12" className="size-2 opacity-0 group-hover:opacity-100" aria-hidden>
            <path d={b.path} stroke={b.glyph} strokeWidth={1.5} strokeLinecap="round" />
          </svg>
        </button>
      ))}
    </div>
  );
}

// A bar across the top of a page without the sidebar (start-up, the first run, a narrow
// window): the window buttons in a region that drags the window; `children` follow them
// (controls among them mark themselves no-drag).
export function WindowBar({ className, children }: { className?: string; children?: React.ReactNode }) {
  return (
    <div
      className={cn("flex h-10 shrink-0 items-center gap-3 px-4", className)}
      style={drag}
      data-testid="window-bar"
    >
      <WindowControls />
      {children}
    </div>
  );
}
