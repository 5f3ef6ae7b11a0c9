// The model downloads that are running, kept for the whole page from the core's events rather
// than by the view that started them: a view left and opened again mid-download shows the
// running download's progress (the core runs one download per model and refuses to start it
// twice), and so does a page loaded while one runs, from its next progress event on.
import { useSyncExternalStore } from "react";
import { On } from "./bridge";

export interface LlmDownload {
  downloading: boolean;
  percent: number;
  // "Starting download...", "Downloading Engine..." or "Downloading Model..." while downloading.
  statusText: string;
}

export interface Downloads {
  // Speech models being downloaded, each with its percent (0 until its first progress event).
  speech: Readonly<Record<string, number>>;
  llm: Readonly<LlmDownload>;
}

const IDLE: Downloads = { speech: {}, llm: { downloading: false, percent: 0, statusText: "" } };

let state: Downloads = IDLE;
const listeners = new Set<() => void>();
let hearing = false;

function set(next: Downloads) {
  state = next;
  for (const l of listeners) l();
}

function modelOf(data: unknown): string | null {
  const m = (data as { model?: unknown } | null)?.model;
  return typeof m === "string" && m !== "" ? m : null;
}

export function speechStarted(model: string) {
  if (model in state.speech) return;
  set({ ...state, speech: { ...state.speech, [model]: 0 } });
}

export function speechEnded(model: string) {
  if (!(model in state.speech)) return;
  const speech = { ...state.speech };
  delete speech[model];
  set({ ...state, speech });
}

export function llmStarted() {
  set({ ...state, llm: { downloading: true, percent: 0, statusText: "Starting download..." } });
}

export function llmEnded() {
  set({ ...state, llm: { downloading: false, percent: 0, statusText: "" } });
}

// Applies one core event; the page hears every event through this once (see hear()).
export function applyEvent(name: string, data: unknown) {
  switch (name) {
    case "model-download-progress": {
      const model = modelOf(data);
      if (!model) return;
      const p = (data as { progress?: unknown }).progress;
      set({ ...state, speech: { ...state.speech, [model]: typeof p === "number" && Number.isFinite(p) ? p : 0 } });
      return;
    }
    case "model-download-complete":
    case "model-download-error": {
      const model = modelOf(data);
      if (model) speechEnded(model);
      return;
    }
    case "llm-download-progress": {
      const d = data as { progress?: unknown; step?: unknown } | null;
      if (typeof d?.progress !== "number") return;
      set({
        ...state,
        llm: {
          downloading: true,
          percent: d.progress,
          statusText: d.step === "server" ? "Downloading Engine..." : "Downloading Model...",
        },
      });
      return;
    }
    case "llm-download-complete":
      llmEnded();
      return;
    case "llm-download-error":
      if (state.llm.downloading) set({ ...state, llm: { ...state.llm, downloading: false } });
      return;
  }
}

const EVENTS = [
  "model-download-progress",
  "model-download-complete",
  "model-download-error",
  "llm-download-progress",
  "llm-download-complete",
  "llm-download-error",
];

// Starts hearing the download events, once for the page's life.
function hear() {
  if (hearing || typeof window === "undefined") return;
  hearing = true;
  for (const name of EVENTS) On(name, (ev) => applyEvent(ev.name, ev.data));
}

function subscribe(listener: () => void) {
  hear();
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function currentDownloads(): Downloads {
  return state;
}

export function useDownloads(): Downloads {
  return useSyncExternalStore(subscribe, currentDownloads, () => IDLE);
}

// Forgets every download (tests of this module only).
export function resetDownloads() {
  set(IDLE);
}
