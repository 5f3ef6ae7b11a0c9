// The shortcut field's recording without keys: time to think, then a word in the field on what
// happened and what to do, and a hint about the display only when it lacks XInput2.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const core = vi.hoisted(() => ({
  start: vi.fn<() => Promise<void>>(),
  permissions: vi.fn<() => Promise<unknown>>(),
}));
vi.mock("@/lib/bindings/app", () => ({
  StartHotkeyRecording: () => core.start(),
  StopHotkeyRecording: () => Promise.resolve(),
  GetPermissionsState: () => core.permissions(),
}));
vi.mock("@/lib/bridge", () => ({ On: () => () => {} }));

import { HotkeyRecorder, NO_KEYS_HEARD } from "./hotkey-recorder";

const WITH_XINPUT2 = { accessibility: "granted", microphone: "granted" };
const WITHOUT_XINPUT2 = {
  accessibility: "denied",
  microphone: "granted",
  accessibilityProblem:
    "This X display does not offer the XInput2 extension, which Velto needs to record shortcuts. Start Velto on an X server that offers it.",
};
const NO_XINPUT2_ERROR =
  "failed to start recorder: failed to create recorder event tap (check accessibility permissions): the display offers no XInput2";

let warnings: string[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  warnings = [];
  vi.spyOn(console, "warn").mockImplementation((...args) => void warnings.push(args.join(" ")));
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function startRecording() {
  render(<HotkeyRecorder id="field" value="Ctrl+Alt+K" onChange={() => {}} />);
  const field = document.getElementById("field")!;
  fireEvent.click(field);
  await act(() => vi.advanceTimersByTimeAsync(0));
  return field;
}

describe("a recording that hears no key", () => {
  it.each([
    ["offers XInput2", WITH_XINPUT2, false],
    ["lacks XInput2", WITHOUT_XINPUT2, true],
  ])("on a display that %s waits 15 s, then says so in the field", async (_, permissions, hint) => {
    core.start.mockResolvedValue(undefined);
    core.permissions.mockResolvedValue(permissions);
    const field = await startRecording();
    await act(() => vi.advanceTimersByTimeAsync(14_900));
    expect(field.dataset.recording).toBe("true");
    expect(screen.queryByTestId("recorder-notice")).toBeNull();

    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(field.dataset.recording).toBe("false");
    expect(field.textContent).toContain("Ctrl+Alt+K");
    expect(screen.getByTestId("recorder-notice").textContent).toBe(NO_KEYS_HEARD);
    expect(warnings).toContain("No keys were heard within 15 s; the recording stopped");
    expect(warnings.some((w) => w.includes("XInput2"))).toBe(hint);

    // The next recording clears the word.
    fireEvent.click(field);
    expect(screen.queryByTestId("recorder-notice")).toBeNull();
  });

  it.each([
    ["for lack of XInput2", NO_XINPUT2_ERROR, true],
    ["for another reason", "recording already in progress", false],
  ])("that cannot start %s says why in the field", async (_, error, hint) => {
    core.start.mockRejectedValue(new Error(error));
    const field = await startRecording();
    expect(field.dataset.recording).toBe("false");
    expect(screen.getByTestId("recorder-notice").textContent).toBe(`Velto cannot listen for keys: ${error}`);
    expect(warnings.some((w) => w.includes("XInput2 extension"))).toBe(hint);
  });
});
