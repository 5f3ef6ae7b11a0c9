// The model downloads that are running, kept for the whole page from the core's events rather
// than by the view that started them: a view left and opened again mid-download shows the
// running download's progress (the core runs one download per model and refuses to start it
// twice), and so does a page loaded while one runs, from its next progress event on.
//
// What the user chose to happen after a speech model's download (switch to it) is kept here
// too, and done when the download completes, whichever view is shown then; so is how a
// download or that switch ended, for the view that shows the model.
import { useSyncExternalStore } from "react";
import { DownloadModel, SwitchModel } from "./bindings/app";
import { On } from "./bridge";

export interface LlmDownload {
  downloading: boolean;
  percent: number;
  // "Starting download...", "Downloading Engine..." or "Downloading Model..." while downloading.
  statusText: string;
}

// A switch to a speech model after its download: running, done, or why it failed.
export type SwitchOutcome = { state: "switching" } | { state: "switched" } | { state: "failed"; error: string };

export interface Downloads {
  // Speech models being downloaded, each with its percent (0 until its first progress event).
  speech: Readonly<Record<string, number>>;
  // Speech models to switch to once their download completes.
  switchAfter: Readonly<Record<string, true>>;
  // Why the last download of a speech model failed (until it is started again).
  speechErrors: Readonly<Record<string, string>>;
  // The switches made after downloads.
  switches: Readonly<Record<string, SwitchOutcome>>;
  llm: Readonly<LlmDownload>;
  // Why the last download of the language model failed (until it is started again); empty when
  // it did not.
  llmError: string;
}

const IDLE: Downloads = {
  speech: {},
  switchAfter: {},
  speechErrors: {},
  switches: {},
  llm: { downloading: false, percent: 0, statusText: "" },
  llmError: "",
};

const SWITCHED = "Switched to model:";

const MODEL_NAMES = { speech: "speech model", polish: "polishing model" } as const;

// What a page says of a failed download: the core's own sentence (what failed and what the
// user can do; the address and the detail are in the log), or a plain one when it gave none.
export function downloadFailureText(text: unknown, which: keyof typeof MODEL_NAMES): string {
  if (typeof text === "string" && text.trim() !== "") return text;
  return `The ${MODEL_NAMES[which]} could not be downloaded; try again, and see the log file if it keeps failing.`;
}

// What a page says when the core would not start a download at all: `detail` is its answer.
export function startFailureText(which: keyof typeof MODEL_NAMES, detail: string): string {
  return `The ${MODEL_NAMES[which]} download could not be started (${detail}); try again.`;
}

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

function without<T>(table: Readonly<Record<string, T>>, key: string): Record<string, T> {
  const out = { ...table };
  delete out[key];
  return out;
}

export function speechStarted(model: string) {
  if (model in state.speech && !(model in state.speechErrors)) return;
  set({
    ...state,
    speech: model in state.speech ? state.speech : { ...state.speech, [model]: 0 },
    speechErrors: without(state.speechErrors, model),
  });
}

export function speechEnded(model: string) {
  if (!(model in state.speech)) return;
  set({ ...state, speech: without(state.speech, model) });
}

// A download that failed: it ends, its failure is kept and no switch follows it.
function speechFailed(model: string, error: string) {
  set({
    ...state,
    speech: without(state.speech, model),
    switchAfter: without(state.switchAfter, model),
    speechErrors: { ...state.speechErrors, [model]: error },
  });
}

// Starts the download of a speech model, to be switched to when it completes when
// `switchWhenDone`; resolves once the core took it on (its outcome comes by events) and rejects
// when it refused, after noting the failure.
export async function downloadSpeechModel(model: string, { switchWhenDone = false } = {}): Promise<void> {
  hear();
  speechStarted(model);
  if (switchWhenDone) {
    set({ ...state, switchAfter: { ...state.switchAfter, [model]: true }, switches: without(state.switches, model) });
  }
  try {
    await DownloadModel(model);
  } catch (err) {
    speechFailed(model, err instanceof Error ? err.message : String(err));
    throw err;
  }
}

// The switches still to come after downloads are dropped (the user chose a model by hand, or
// no longer wants the automatic choice).
export function cancelSwitches() {
  if (Object.keys(state.switchAfter).length > 0) set({ ...state, switchAfter: {} });
}

function setSwitch(model: string, outcome: SwitchOutcome) {
  set({ ...state, switches: { ...state.switches, [model]: outcome } });
}

async function switchAfterDownload(model: string) {
  set({ ...state, switchAfter: without(state.switchAfter, model) });
  setSwitch(model, { state: "switching" });
  try {
    const reply = await SwitchModel(model);
    if (!reply.startsWith(SWITCHED)) throw new Error(reply);
    setSwitch(model, { state: "switched" });
  } catch (err) {
    console.error("Failed to switch to model:", err);
    setSwitch(model, { state: "failed", error: err instanceof Error ? err.message : String(err) });
  }
}

export function llmStarted() {
  set({ ...state, llm: { downloading: true, percent: 0, statusText: "Starting download..." }, llmError: "" });
}

export function llmEnded() {
  set({ ...state, llm: { downloading: false, percent: 0, statusText: "" } });
}

// A download of the language model that failed, or that the core would not start: it ends, and
// why is kept for the view that shows the model.
export function llmFailed(error: string) {
  set({ ...state, llm: { ...state.llm, downloading: false }, llmError: error });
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
    case "model-download-complete": {
      const model = modelOf(data);
      if (!model) return;
      speechEnded(model);
      if (state.switchAfter[model]) void switchAfterDownload(model);
      return;
    }
    case "model-download-error": {
      const model = modelOf(data);
      if (!model) return;
      const e = (data as { error?: unknown }).error;
      speechFailed(model, downloadFailureText(e, "speech"));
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
      set({ ...state, llm: { downloading: false, percent: 0, statusText: "" }, llmError: "" });
      return;
    case "llm-download-error":
      // An error without a datum ends the download and says nothing of why.
      if (data === null || data === undefined) {
        if (state.llm.downloading) set({ ...state, llm: { ...state.llm, downloading: false } });
        return;
      }
      llmFailed(downloadFailureText(data, "polish"));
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
