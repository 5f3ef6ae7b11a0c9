// The rules of the history and dictionary views: day groups, durations, usage figures, the
// custom-word list, and the page's icon cache.
import { describe, expect, it, vi } from "vitest";
import { addWord, fewerWords, fewerWordsQuestion, formatDuration, groupByDay, removeWord, shownWords, usageFigures } from "./history";
import { appIcon, cachedIcon } from "./icon-cache";
import { toTranscriptionEntry, type TranscriptionEntry } from "./models";

vi.mock("./bindings/app", () => ({ GetAppIcon: () => Promise.resolve("") }));

const entry = (over: Partial<TranscriptionEntry>) => toTranscriptionEntry({ id: over.id ?? "x", ...over });

describe("day groups", () => {
  // Built from local times, so the groups hold in any time zone.
  const now = new Date(2026, 11, 13, 10, 30);
  const at = (y: number, m: number, d: number, h = 12) => new Date(y, m, d, h).toISOString();

  it("puts Today, then Yesterday, then the other days in the order of their first entry", () => {
    const entries = [
      entry({ id: "old1", timestamp: at(2026, 0, 5) }),
      entry({ id: "today1", timestamp: at(2026, 11, 13, 9) }),
      entry({ id: "yday", timestamp: at(2026, 11, 12, 23) }),
      entry({ id: "older", timestamp: at(2025, 10, 30) }),
      entry({ id: "today2", timestamp: at(2026, 11, 13, 0) }),
      entry({ id: "old2", timestamp: at(2026, 0, 5, 8) }),
    ];
    const groups = groupByDay(entries, now);
    expect(groups.map((g) => [g.label, g.entries.map((e) => e.id)])).toEqual([
      ["Today", ["today1", "today2"]],
      ["Yesterday", ["yday"]],
      ["Jan 5, 2026", ["old1", "old2"]],
      ["Nov 30, 2025", ["older"]],
    ]);
  });

  it("finds yesterday across a month and a year boundary, and keeps entries without a time", () => {
    const jan1 = new Date(2027, 0, 1, 0, 5);
    const groups = groupByDay(
      [entry({ id: "a", timestamp: at(2026, 11, 31, 23) }), entry({ id: "b", timestamp: null }), entry({ id: "c", timestamp: "soon" })],
      jan1,
    );
    expect(groups.map((g) => [g.label, g.entries.length])).toEqual([
      ["Yesterday", 1],
      ["Unknown date", 2],
    ]);
    expect(groupByDay([], now)).toEqual([]);
  });
});

describe("durations", () => {
  it.each([
    [0, "0s"],
    [42.4, "42s"],
    [59.4, "59s"],
    [59.6, "1m"],
    [119.6, "2m"],
    [125, "2m 5s"],
    [180, "3m"],
    [3725, "62m 5s"],
    [Number.NaN, "0s"],
  ])("%s seconds read %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe("usage figures", () => {
  it("sums words and time and rounds minutes and speed", () => {
    const ten = Array.from({ length: 10 }, (_, i) => entry({ id: String(i), wordCount: 30, duration: 18 }));
    expect(usageFigures(ten)).toEqual({ totalWords: 300, savedMinutes: 3, averageWPM: 100 });
    expect(usageFigures([entry({ wordCount: 12, duration: 0 }), entry({ wordCount: 8, duration: 0 })])).toEqual({
      totalWords: 20,
      savedMinutes: 0,
      averageWPM: 0,
    });
    expect(usageFigures([])).toEqual({ totalWords: 0, savedMinutes: 0, averageWPM: 0 });
    // 89 s rounds to 1 minute; the speed uses the exact seconds.
    expect(usageFigures([entry({ wordCount: 100, duration: 89 })])).toEqual({
      totalWords: 100,
      savedMinutes: 1,
      averageWPM: 67,
    });
  });
});

describe("custom words", () => {
  it.each([
    ["a new word goes last, trimmed", ["Kubernetes"], "  OpenAI ", ["Kubernetes", "OpenAI"], true],
    ["the same word in other case only clears the input", ["Kubernetes"], "kubernetes", null, true],
    ["white space alone does nothing", ["Kubernetes"], "   ", null, false],
  ])("%s", (_, list, typed, words, clear) => {
    expect(addWord(list, typed)).toEqual({ words, clear });
  });

  it("removes every copy of a word and shows matches sorted without touching the stored order", () => {
    const stored = ["zeta", "Kubernetes", "alpha", "Beta", "kube-proxy", "alpha"];
    expect(removeWord(stored, "alpha")).toEqual(["zeta", "Kubernetes", "Beta", "kube-proxy"]);
    expect(shownWords(stored, "")).toEqual(["alpha", "alpha", "Beta", "kube-proxy", "Kubernetes", "zeta"]);
    expect(shownWords(stored, "ERN")).toEqual(["Kubernetes"]);
    expect(shownWords(stored, "KUBE")).toEqual(["kube-proxy", "Kubernetes"]);
    expect(shownWords(stored, "nothing")).toEqual([]);
    expect(stored).toEqual(["zeta", "Kubernetes", "alpha", "Beta", "kube-proxy", "alpha"]);
  });
});

describe("icon cache", () => {
  it("asks once per application, shares a pending lookup and remembers a failure as no icon", async () => {
    const lookup = vi.fn((id: string) =>
      id === "broken" ? Promise.reject(new Error("no such app")) : Promise.resolve(`data:image/png;base64,${id}`),
    );
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const [a, b] = await Promise.all([appIcon("org.example.Notes", lookup), appIcon("org.example.Notes", lookup)]);
    expect(a).toBe("data:image/png;base64,org.example.Notes");
    expect(b).toBe(a);
    expect(cachedIcon("org.example.Notes")).toBe(a);
    expect(await appIcon("broken", lookup)).toBe("");
    expect(await appIcon("broken", lookup)).toBe("");
    expect(lookup.mock.calls.map((c) => c[0])).toEqual(["org.example.Notes", "broken"]);
    expect(errors).toHaveBeenCalledWith("Failed to fetch icon for", "broken", expect.any(Error));
    errors.mockRestore();
  });
});

describe("a retranscription with far fewer words", () => {
  it("reads the core's counts from its answer and nothing from any other answer", () => {
    expect(fewerWords("Retranscription has fewer words: 130 instead of 155")).toEqual({ words: 130, entryWords: 155 });
    for (const other of ["Retranscription complete", "Transcription is running. Try again when it has finished.", "Retranscription has fewer words: many instead of 155", ""]) {
      expect(fewerWords(other)).toBeNull();
    }
  });

  it("asks whether to replace the entry's text, with both counts", () => {
    expect(fewerWordsQuestion({ words: 1, entryWords: 155 })).toBe(
      "The new transcription has 1 word; this entry has 155 words. Part of the recording may not have been heard.\n\n" +
        "Replace the entry's text with the new transcription?",
    );
  });
});
