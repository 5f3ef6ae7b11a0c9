// The small rules of the first-run steps, the language list and the overlay pill.
import { afterEach, describe, expect, it, vi } from "vitest";
import { LANGUAGES, flagOf, flagOfName, searchLanguages, toggleLanguage } from "./languages";
import { displayHotkey, sameShortcuts, totalDownloadText } from "./onboarding";
import {
  ResizeReporter,
  approach,
  drawnHeight,
  levelBarTarget,
  pillLabel,
  pillWidth,
  processingBarHeight,
} from "./overlay";

describe("first run", () => {
  it.each([
    ["547 MB", "2.3 GB", "2.8 GB"],
    ["1.6 GB", "2.3 GB", "3.9 GB"],
    ["", "2.3 GB", "2.8 GB"],
    [undefined, "2.3 GB", "2.8 GB"],
    ["75 MB", "2.3 GB", "2.4 GB"],
    ["547 MB", "", "547 MB"],
    ["194 MB", undefined, "194 MB"],
  ])("the download total for %s and %s is %s", (size, polish, total) => {
    expect(totalDownloadText(size, polish)).toBe(total);
  });

  it("compares shortcuts ignoring case and shows Cmd as Super", () => {
    expect(sameShortcuts("Ctrl+Shift+A", "ctrl+shift+a")).toBe(true);
    expect(sameShortcuts("", "")).toBe(false);
    expect(sameShortcuts("Ctrl+A", "Ctrl+B")).toBe(false);
    expect(displayHotkey("Cmd+Shift+Space")).toBe("Super+Shift+Space");
    expect(displayHotkey("Ctrl+Command")).toBe("Ctrl+Super");
    expect(displayHotkey("Ctrl+Shift+Enter")).toBe("Ctrl+Shift+Enter");
  });

  // The same keys however the words are ordered, spelt or cased: one field may hold a stored
  // "Shift+Ctrl+A" while the recorder writes "Ctrl+Shift+A".
  it.each([
    ["Ctrl+Shift+A", "Shift+Ctrl+A", true],
    ["control + option + F5", "Ctrl+Alt+F5", true],
    ["Ctrl+Shift+Return", "Ctrl+Shift+Enter", true],
    ["Cmd+Escape", "command+esc", true],
    ["Ctrl+Shift", "Shift+Ctrl", true],
    ["Ctrl+Shift+Space", "Ctrl+Space", false],
    ["Ctrl+Shift+Space", "Ctrl+Shift+Enter", false],
    ["Ctrl+Alt+A", "Ctrl+Alt", false],
    ["Shift+Ctrl+A", "", false],
  ])("%s and %s are the same shortcut: %s", (a, b, same) => {
    expect(sameShortcuts(a, b)).toBe(same);
    expect(sameShortcuts(b, a)).toBe(same);
  });
});

describe("languages", () => {
  it("has the 71 languages, finds names by contained text and keeps the last one", () => {
    expect(LANGUAGES).toHaveLength(71);
    expect(searchLanguages("ch").map((l) => l.name)).toEqual([
      "Chinese (Simplified)", "Chinese (Traditional)", "Czech", "Dutch", "French",
    ]);
    expect(searchLanguages("zzz")).toEqual([]);
    expect(toggleLanguage(["English"], "English")).toEqual(["English"]);
    expect(toggleLanguage(["English", "German"], "English")).toEqual(["German"]);
    expect(toggleLanguage(["English"], "Welsh")).toEqual(["English", "Welsh"]);
  });

  // Flags are pictures bundled with the interface: no language is left without one (a desktop
  // without a colour emoji font draws flag emoji as empty boxes).
  it("gives every language the flag picture of its region", () => {
    // The region a picture shows: named by its file, or by the flag set's id inside a picture
    // the bundler inlined.
    const regionIn = (src: string | undefined) =>
      (src?.match(/\/([a-z]{2})\.svg$/) ?? decodeURIComponent(src ?? "").match(/id=['"]flag-icons-([a-z]{2})['"]/))?.[1];
    for (const l of LANGUAGES) expect(regionIn(flagOfName(l.name)), l.name).toBe(l.region.toLowerCase());
    expect(regionIn(flagOfName("Chinese (Traditional)"))).toBe("tw");
    expect(flagOf("us")).toBe(flagOf("US"));
    expect(flagOfName("Klingon")).toBeUndefined();
    expect(flagOf("XX")).toBeUndefined();
  });
});

describe("overlay pill", () => {
  it.each([
    [{ category: "email", personality: "formal" }, "Email \u00b7 Formal"],
    [{ category: "email", personality: "casual", isOverride: true }, "Global \u00b7 Casual"],
    [{ category: "app:com.example.editor", appName: "Editor", personality: "original" }, "Editor \u00b7 Original"],
    [{ category: "app:com.example.editor", appName: "", personality: "original" }, "com.example.editor \u00b7 Original"],
    [{ category: "browser", personality: "" }, "Web \u00b7 "],
    [{ category: "messaging", personality: "excited" }, "Chat \u00b7 Excited"],
    [{ category: "gaming", personality: "custom" }, "Gaming \u00b7 Custom"],
    [{ personality: "formal" }, ""],
  ])("labels %j as %j", (ctx, label) => {
    expect(pillLabel(ctx)).toBe(label);
  });

  it("is 140 pixels wide only while recording with a label", () => {
    expect(pillWidth("recording", "Email \u00b7 Formal")).toBe(140);
    expect(pillWidth("starting", "Email \u00b7 Formal")).toBe(140);
    expect(pillWidth("recording", "")).toBe(90);
    expect(pillWidth("polishing", "Email \u00b7 Formal")).toBe(90);
    expect(pillWidth("message", "")).toBe(150);
  });

  it("keeps bars between the minimum and 95 % of the height", () => {
    const H = 32;
    for (const level of [0, 0.5, 1, 5]) {
      for (let r = 0; r < 40; r++) {
        const t = levelBarTarget(r, 40, 3.7, level, 8, 4, H);
        expect(t).toBeGreaterThanOrEqual(4);
        const h = drawnHeight(approach(0, t), 4, H);
        expect(h).toBeGreaterThanOrEqual(4);
        expect(h).toBeLessThanOrEqual(0.95 * H);
      }
    }
    // Silence still moves: the idle envelope gives the middle bars some height.
    expect(levelBarTarget(20, 40, 0, 0, 8, 1, 64)).toBeGreaterThan(5);
    expect(approach(10, 20)).toBeCloseTo(13);
    expect(approach(20, 10)).toBeCloseTo(18.5);
    expect(processingBarHeight(0, 0, 4, 32)).toBeCloseTo(Math.max(4, (0.3 * 1 + 0.1) * 32));
  });
});

describe("resize reports", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("drops changes under 2 pixels and reports the settled size 150 ms later", () => {
    vi.useFakeTimers();
    const reports: [number, number][] = [];
    const r = new ResizeReporter((w, h) => reports.push([w, h]));
    r.observe(97.2, 39.5);
    vi.advanceTimersByTime(149);
    expect(reports).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(reports).toEqual([[102, 44]]);
    r.observe(99, 41); // one pixel from the last report each way
    vi.advanceTimersByTime(500);
    expect(reports).toHaveLength(1);
    r.observe(120, 40);
    vi.advanceTimersByTime(100);
    r.observe(148, 40); // the spring goes on: only the last size counts
    vi.advanceTimersByTime(150);
    expect(reports).toEqual([[102, 44], [152, 44]]);
    r.observe(100, 40);
    r.cancel();
    vi.advanceTimersByTime(500);
    expect(reports).toHaveLength(2);
  });
});
