// What the hotkey health check means for the user on this desktop, and which remedies can work
// here: another shortcut for a combination another program holds (or the keyboard layout
// cannot type), trying again once it is free, and a restart only for failures a restart may
// mend. Shared by the banner of the main window and the last first-run step.
import type { HotkeyHealthStatus } from "@/lib/models";

export interface HotkeyRemedy {
  heading: string;
  message: string;
  // Which shortcut field to change: "hold" or "handsFree"; null when another shortcut would not help.
  changeShortcut: "hold" | "handsFree" | null;
  retry: boolean;
  restart: boolean;
}

export const healthy = (s: HotkeyHealthStatus) => s.registered && s.accessibilityGranted;

// Problems another shortcut mends, and problems that may pass by themselves.
const CHANGE = new Set(["taken", "keymap", "unknownKey"]);
const PASSING = new Set(["taken", "keymap", "failed", ""]);

export function hotkeyRemedy(s: HotkeyHealthStatus): HotkeyRemedy | null {
  if (healthy(s)) return null;
  const failing = s.registered ? [] : s.hotkeys.filter((h) => !h.registered);
  const working = s.hotkeys.some((h) => h.registered);
  let heading = "Hotkeys are not working";
  if (s.registered) {
    heading = "Velto cannot control input on this display";
  } else if (working && failing.length === 1) {
    heading =
      failing[0].role === "hold" ? "The hold-to-talk shortcut is not working" : "The hands-free shortcut is not working";
  }
  const toChange = failing.find((h) => CHANGE.has(h.problem));
  return {
    heading,
    message: s.error || "Hotkeys could not be registered.",
    changeShortcut: toChange ? (toChange.role === "handsFree" ? "handsFree" : "hold") : null,
    retry: !s.registered && (failing.length === 0 || failing.some((h) => PASSING.has(h.problem))),
    restart: s.needsRestart,
  };
}
