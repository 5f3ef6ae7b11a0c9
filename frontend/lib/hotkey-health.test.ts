// Which remedies the hotkey health offers on this desktop.
import { describe, expect, it } from "vitest";
import { hotkeyRemedy } from "./hotkey-health";
import { toHotkeyHealthStatus } from "./models";

const hold = { role: "hold", hotkey: "Ctrl+Shift+Space", registered: true };
const handsFree = { role: "handsFree", hotkey: "Ctrl+Shift+Enter", registered: true };
const taken = { registered: false, problem: "taken", message: "Ctrl+Shift+Enter is used by another program" };

describe("hotkey health remedies", () => {
  it.each([
    ["healthy", { registered: true, accessibilityGranted: true, hotkeys: [hold, handsFree] }, null],
    [
      "one combination taken",
      { accessibilityGranted: true, error: "Ctrl+Shift+Enter is used by another program.", hotkeys: [hold, { ...handsFree, ...taken }] },
      {
        heading: "The hands-free shortcut is not working",
        message: "Ctrl+Shift+Enter is used by another program.",
        changeShortcut: "handsFree",
        retry: true,
        restart: false,
      },
    ],
    [
      "both taken",
      { accessibilityGranted: true, error: "x", hotkeys: [{ ...hold, ...taken }, { ...handsFree, ...taken }] },
      { heading: "Hotkeys are not working", message: "x", changeShortcut: "hold", retry: true, restart: false },
    ],
    [
      "a key Velto does not know: only another shortcut helps",
      { accessibilityGranted: true, error: "x", hotkeys: [{ ...hold, registered: false, problem: "unknownKey" }, handsFree] },
      {
        heading: "The hold-to-talk shortcut is not working",
        message: "x",
        changeShortcut: "hold",
        retry: false,
        restart: false,
      },
    ],
    [
      "the hook failed: a restart may help",
      {
        accessibilityGranted: true,
        needsRestart: true,
        error: "y",
        hotkeys: [{ ...hold, registered: false, problem: "failed" }, { ...handsFree, registered: false, problem: "failed" }],
      },
      { heading: "Hotkeys are not working", message: "y", changeShortcut: null, retry: true, restart: true },
    ],
    [
      "the display lacks an extension, the hotkeys work: nothing to press",
      { registered: true, accessibilityGranted: false, error: "This X display does not offer XTEST.", hotkeys: [hold, handsFree] },
      {
        heading: "Velto cannot control input on this display",
        message: "This X display does not offer XTEST.",
        changeShortcut: null,
        retry: false,
        restart: false,
      },
    ],
  ])("%s", (_name, status, remedy) => {
    expect(hotkeyRemedy(toHotkeyHealthStatus(status))).toEqual(remedy);
  });
});
