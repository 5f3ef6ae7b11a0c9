// The overlay pill's rules: its label, its size, the level smoothing, the waveform's bar heights
// and which resize observations reach the core.

// "message": a short notice from the core in place of the waveform ("Microphone unavailable"),
// on two lines when it comes with a detail ("No speech model yet", "Get one in Settings → AI Models").
// "processing": the text is on its way after the release (the processing waveform).
export type OverlayState = "recording" | "polishing" | "processing" | "complete" | "hidden" | "starting" | "message";

export interface ContextInfo {
  appName?: string;
  category?: string;
  personality?: string;
  isOverride?: boolean;
}

const CATEGORY_WORDS: Record<string, string> = {
  email: "Email",
  messaging: "Chat",
  notes: "Notes",
  coding: "Code",
  general: "General",
  browser: "Web",
};

const capitalise = (s: string) => (s === "" ? s : s[0].toUpperCase() + s.slice(1));

// "Email · Formal", "Global · Casual", "Editor · Original"; empty without a category.
export function pillLabel(ctx: ContextInfo): string {
  const category = ctx.category ?? "";
  if (category === "") return "";
  let base: string;
  if (ctx.isOverride === true) base = "Global";
  else if (category.startsWith("app:")) base = ctx.appName || category.slice(4);
  else base = CATEGORY_WORDS[category] ?? capitalise(category);
  const personality = ctx.personality ?? "";
  return `${base} \u00b7 ${capitalise(personality)}`;
}

export const PILL_HEIGHT = 32;

export function isRecording(state: OverlayState): boolean {
  return state === "recording" || state === "starting";
}

export function pillWidth(state: OverlayState, label: string, detail = ""): number {
  if (state === "message") return detail === "" ? 150 : 220;
  return isRecording(state) && label !== "" ? 140 : 90;
}

export function smoothLevel(previous: number, level: number): number {
  return 0.3 * previous + 0.7 * level;
}

// Reports only sizes that changed by 2 pixels or more from the last one reported, 150 ms after
// the last observation.
export class ResizeReporter {
  private last = { w: 0, h: 0 };
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly report: (w: number, h: number) => void,
    private readonly delayMs = 150,
  ) {}

  observe(width: number, height: number) {
    const w = Math.ceil(width);
    const h = Math.ceil(height);
    if (Math.abs(w - this.last.w) < 2 && Math.abs(h - this.last.h) < 2) return;
    this.cancel();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.last = { w, h };
      this.report(w + 4, h + 4);
    }, this.delayMs);
  }

  cancel() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}

// The target height of bar r of `count` in level mode.
export function levelBarTarget(
  r: number,
  count: number,
  phase: number,
  level: number,
  sensitivity: number,
  barHeight: number,
  H: number,
): number {
  const half = count / 2;
  const a = (r - half) / half;
  const n = 0.3 * Math.sin(0.4 * r + 0.5 * phase) + 0.3 * Math.cos(0.2 * r - 0.3 * phase);
  const envelope = Math.pow(1 - Math.abs(a), 1.5);
  const loud = Math.pow(Math.max(0, level * sensitivity), 0.6);
  const jitter = 0.5 * Math.sin(132.4 * r + 23.5 * phase) * Math.cos(43.1 * r + 11.2 * phase) + 0.5;
  return (
    Math.max(barHeight, 0.15 * H * envelope * (0.8 + 0.2 * n)) +
    loud * H * 0.9 * Math.exp(-(a * a) / 0.32) * (0.4 + 0.6 * jitter)
  );
}

// A stored height moved towards its target: 30 % of the way up, 15 % down.
export function approach(stored: number, target: number): number {
  return stored + (target - stored) * (target > stored ? 0.3 : 0.15);
}

// The height drawn: at least the minimum bar, at most 95 % of the canvas.
export function drawnHeight(stored: number, barHeight: number, H: number): number {
  return Math.min(Math.max(stored, barHeight), 0.95 * H);
}

// The height of bar t in processing mode.
export function processingBarHeight(t: number, phase: number, barHeight: number, H: number): number {
  return Math.max(barHeight, (0.3 * Math.abs(Math.sin(0.2 * t + phase) + Math.cos(0.15 * t - phase)) + 0.1) * H);
}
