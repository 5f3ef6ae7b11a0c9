// The rules of the history and dictionary views, kept apart from the components so they can be
// tested: day groups, times and durations, usage figures, and the custom-word list.
import type { TranscriptionEntry } from "./models";

export interface DayGroup {
  label: string;
  entries: TranscriptionEntry[];
}

// The entry's timestamp as a date; null when it is missing or not a time.
export function entryDate(entry: Pick<TranscriptionEntry, "timestamp">): Date | null {
  if (!entry.timestamp) return null;
  const d = new Date(entry.timestamp);
  return Number.isNaN(d.getTime()) ? null : d;
}

function midnight(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

const UNKNOWN_DAY = "Unknown date";

// Groups entries (newest first) by their local day: "Today", then "Yesterday", then the other
// days ("Jan 5, 2026") in the order of their first entry.
export function groupByDay(entries: TranscriptionEntry[], now: Date = new Date()): DayGroup[] {
  const today = midnight(now);
  const yesterday = midnight(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1));
  const groups = new Map<string, TranscriptionEntry[]>();
  for (const entry of entries) {
    const d = entryDate(entry);
    let label = UNKNOWN_DAY;
    if (d) {
      const day = midnight(d);
      if (day === today) label = "Today";
      else if (day === yesterday) label = "Yesterday";
      else label = d.toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" });
    }
    let list = groups.get(label);
    if (!list) {
      list = [];
      groups.set(label, list);
    }
    list.push(entry);
  }
  const out: DayGroup[] = [];
  for (const first of ["Today", "Yesterday"]) {
    const list = groups.get(first);
    if (list) out.push({ label: first, entries: list });
  }
  for (const [label, list] of groups) {
    if (label !== "Today" && label !== "Yesterday") out.push({ label, entries: list });
  }
  return out;
}

// What an entry shows and copies: its polished text, or the original when there is none.
export function entryText(entry: Pick<TranscriptionEntry, "polished" | "original">): string {
  return entry.polished ? entry.polished : entry.original;
}

// "3:07 PM"; empty without a valid timestamp.
export function entryTime(entry: Pick<TranscriptionEntry, "timestamp">): string {
  const d = entryDate(entry);
  return d ? d.toLocaleTimeString("en-US", { hour: "numeric", minute: "2-digit", hour12: true }) : "";
}

// "December 13, 2026 at 3:07 PM"; empty without a valid timestamp.
export function entryDateTime(entry: Pick<TranscriptionEntry, "timestamp">): string {
  const d = entryDate(entry);
  if (!d) return "";
  return d.toLocaleString("en-US", {
    month: "long",
    day: "numeric",
    year: "numeric",
    hour: "numeric",
    minute: "2-digit",
    hour12: true,
  });
}

// A duration in seconds as "42s", "2m 5s" or "3m", rounded to whole seconds first.
export function formatDuration(seconds: number): string {
  const total = Math.round(Number.isFinite(seconds) ? seconds : 0);
  if (total < 60) return `${total}s`;
  const minutes = Math.floor(total / 60);
  const rest = total % 60;
  return rest === 0 ? `${minutes}m` : `${minutes}m ${rest}s`;
}

export interface UsageFigures {
  totalWords: number;
  savedMinutes: number;
  averageWPM: number;
}

// The three usage figures over all entries.
export function usageFigures(entries: TranscriptionEntry[]): UsageFigures {
  let totalWords = 0;
  let seconds = 0;
  for (const e of entries) {
    totalWords += Number.isFinite(e.wordCount) ? e.wordCount : 0;
    seconds += Number.isFinite(e.duration) ? e.duration : 0;
  }
  return {
    totalWords,
    savedMinutes: Math.round(seconds / 60),
    averageWPM: seconds > 0 ? Math.round(totalWords / (seconds / 60)) : 0,
  };
}

// Adding a typed word to the custom words: `words` is the new list when it changed, `clear`
// whether the input is emptied (an empty input stays as it is).
export function addWord(list: string[], typed: string): { words: string[] | null; clear: boolean } {
  const word = typed.trim();
  if (word === "") return { words: null, clear: false };
  const lower = word.toLowerCase();
  if (list.some((w) => w.toLowerCase() === lower)) return { words: null, clear: true };
  return { words: [...list, word], clear: true };
}

// The list without every copy of `word`.
export function removeWord(list: string[], word: string): string[] {
  return list.filter((w) => w !== word);
}

// The words shown for a search: those containing it ignoring case, sorted by their lower-cased
// forms; the stored order is left alone.
export function shownWords(list: string[], search: string): string[] {
  const needle = search.toLowerCase();
  return list
    .filter((w) => needle === "" || w.toLowerCase().includes(needle))
    .sort((a, b) => a.toLowerCase().localeCompare(b.toLowerCase()));
}

// The search box shows from this many words on.
export const SEARCH_FROM_WORDS = 6;

// The core's answer when a retranscription has far fewer words than the entry: the new text is
// held until the user says to keep it. The two counts, or null for any other answer.
export function fewerWords(reply: string): { words: number; entryWords: number } | null {
  const m = /^Retranscription has fewer words: (\d+) instead of (\d+)$/.exec(reply);
  return m ? { words: Number(m[1]), entryWords: Number(m[2]) } : null;
}

// The question asked before such a retranscription replaces the entry's text.
export function fewerWordsQuestion(counts: { words: number; entryWords: number }): string {
  const words = (n: number) => `${n} ${n === 1 ? "word" : "words"}`;
  return (
    `The new transcription has ${words(counts.words)}; this entry has ${words(counts.entryWords)}. ` +
    "Part of the recording may not have been heard.\n\nReplace the entry's text with the new transcription?"
  );
}
