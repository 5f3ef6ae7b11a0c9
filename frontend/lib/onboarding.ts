// Small rules of the first-run steps, kept apart from the components so they can be tested.

// The steps of the first run, in order.
export type StepId = "welcome" | "permissions" | "hotkey" | "languages" | "models" | "complete";

// Megabytes of a size text as the core gives them ("547 MB", "2.3 GB"; units of 1024).
function sizeInMB(text: string): number {
  const n = parseFloat(text.replace(/[^0-9.]/g, "")) || 0;
  return text.includes("GB") ? n * 1024 : n;
}

// The download total shown under the models step: the speech model's size text ("547 MB" when
// missing) plus the polishing model's, as the core's status gives it (nothing while unknown).
export function totalDownloadText(size: string | undefined | null, polishSize: string | undefined | null): string {
  const speech = size && size.trim() !== "" ? size : "547 MB";
  const mb = sizeInMB(speech) + sizeInMB(polishSize ?? "");
  return mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${Math.round(mb)} MB`;
}

// The recommendation used when the core cannot be asked.
export const FALLBACK_RECOMMENDATION = {
  modelName: "large-v3-turbo-q5_0",
  modelSize: "547 MB",
  reasoning: "Recommended model for general use",
  isEnglishOnly: false,
  languageTier: 1,
};

export const DEFAULT_HOTKEY = "Ctrl+Shift+Space";
export const DEFAULT_HANDS_FREE_HOTKEY = "Ctrl+Shift+Enter";

// A hotkey string as this desktop names its keys: the Command modifier is the Super key here.
export function displayHotkey(hotkey: string): string {
  return hotkey
    .split("+")
    .map((p) => (/^\s*(cmd|command)\s*$/i.test(p) ? "Super" : p))
    .join("+");
}

// Words that name the same modifier or key, as the core's hotkey strings may spell them.
const SAME_WORD: Record<string, string> = {
  control: "ctrl",
  option: "alt",
  command: "cmd",
  return: "enter",
  escape: "esc",
  backspace: "delete",
};
const MODIFIER_WORDS = new Set(["ctrl", "shift", "alt", "cmd"]);

// A hotkey string as the combination of keys it stands for: its modifiers in a fixed order and
// its key, whatever the order, case and spelling of the words ("shift + control+a" and
// "Ctrl+Shift+A" are one).
function combination(hotkey: string): string {
  const modifiers = new Set<string>();
  let key = "";
  for (const part of hotkey.split("+")) {
    const word = part.trim().toLowerCase();
    const name = SAME_WORD[word] ?? word;
    if (MODIFIER_WORDS.has(name)) modifiers.add(name);
    else key = name;
  }
  return [...MODIFIER_WORDS].filter((m) => modifiers.has(m)).concat(key).join("+");
}

// Whether two hotkey strings are the same combination of keys.
export function sameCombination(a: string, b: string): boolean {
  return combination(a) === combination(b);
}

// The "Both shortcuts cannot be the same" rule: both set and the same combination.
export function sameShortcuts(a: string, b: string): boolean {
  return a !== "" && b !== "" && sameCombination(a, b);
}
