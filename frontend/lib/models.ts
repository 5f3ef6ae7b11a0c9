// Result records of App's operations. Each conversion fills missing keys with defaults (texts
// empty, numbers 0, flags false, lists and dictionaries empty) and keeps every other key as it
// came.

type Obj = Record<string, unknown>;

function obj(v: unknown): Obj {
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {};
}

function withDefaults<T>(v: unknown, defaults: Obj): T {
  const o = obj(v);
  const out: Obj = { ...o };
  for (const [k, d] of Object.entries(defaults)) {
    if (out[k] === undefined || out[k] === null) out[k] = d;
  }
  return out as T;
}

export const same = <T>(v: unknown): T => v as T;

export function list<T>(v: unknown, conv: (x: unknown) => T): T[] {
  return Array.isArray(v) ? v.map(conv) : [];
}

export function dict<T>(v: unknown, conv: (x: unknown) => T): Record<string, T> {
  const out: Record<string, T> = {};
  for (const [k, x] of Object.entries(obj(v))) out[k] = conv(x);
  return out;
}

export function pair(v: unknown): [unknown, unknown] {
  return Array.isArray(v) ? [v[0] ?? null, v[1] ?? null] : [null, null];
}

export interface CustomPrompt {
  enabled: boolean;
  instruction: string;
}
export const toCustomPrompt = (v: unknown) => withDefaults<CustomPrompt>(v, { enabled: false, instruction: "" });

export interface CategoryPromptSettings {
  selectedPersonality: string;
  customPrompts: Record<string, string>;
}
export const toCategoryPromptSettings = (v: unknown) =>
  withDefaults<CategoryPromptSettings>(v, { selectedPersonality: "", customPrompts: {} });

export interface Settings {
  languages: string[];
  autoDetect: boolean;
  hotkey: string;
  handsFreeHotkey: string;
  filterFillerWords: boolean;
  collapseStutters: boolean;
  customWords: string[];
  wordCorrectionThreshold: number;
  modelUnloadTimeout: string;
  modelSelectionMode: string;
  autoRecommendedModel: string;
  activeWhisperModel: string;
  disableAutoContext: boolean;
  defaultCategory: string;
  customPrompts?: Record<string, CustomPrompt>;
  categoryPromptSettings?: Record<string, CategoryPromptSettings>;
  appPresetAssignments?: Record<string, string>;
  [key: string]: unknown;
}
export function toSettings(v: unknown): Settings {
  const s = withDefaults<Settings>(v, {
    languages: [], autoDetect: false, hotkey: "", handsFreeHotkey: "", filterFillerWords: false,
    collapseStutters: false, customWords: [], wordCorrectionThreshold: 0, modelUnloadTimeout: "",
    modelSelectionMode: "", autoRecommendedModel: "", activeWhisperModel: "",
    disableAutoContext: false, defaultCategory: "",
  });
  if (s.customPrompts) s.customPrompts = dict(s.customPrompts, toCustomPrompt);
  if (s.categoryPromptSettings) s.categoryPromptSettings = dict(s.categoryPromptSettings, toCategoryPromptSettings);
  return s;
}

export interface TranscriptionEntry {
  id: string;
  timestamp: string | null;
  original: string;
  polished: string;
  wordCount: number;
  language: string;
  appContext: string;
  appBundleID: string;
  duration: number;
  audioPath: string;
}
export const toTranscriptionEntry = (v: unknown) =>
  withDefaults<TranscriptionEntry>(v, {
    id: "", timestamp: null, original: "", polished: "", wordCount: 0, language: "",
    appContext: "", appBundleID: "", duration: 0, audioPath: "",
  });

export interface CategoryMeta { name: string; description: string; icon: string }
export const toCategoryMeta = (v: unknown) => withDefaults<CategoryMeta>(v, { name: "", description: "", icon: "" });

export interface PersonalityMeta { id: string; name: string; description: string; imageUrl: string }
export const toPersonalityMeta = (v: unknown) =>
  withDefaults<PersonalityMeta>(v, { id: "", name: "", description: "", imageUrl: "" });

export interface LLMStatus {
  modelInstalled: boolean;
  serverInstalled: boolean;
  serverRunning: boolean;
  modelName: string;
  modelSize: string;
  modelPath: string;
}
export const toLLMStatus = (v: unknown) =>
  withDefaults<LLMStatus>(v, {
    modelInstalled: false, serverInstalled: false, serverRunning: false, modelName: "",
    modelSize: "", modelPath: "",
  });

// `accessibilityProblem`: why input control is not granted (which display extension is missing).
export interface PermissionsState { accessibility: string; microphone: string; accessibilityProblem: string }
export const toPermissionsState = (v: unknown) =>
  withDefaults<PermissionsState>(v, { accessibility: "", microphone: "", accessibilityProblem: "" });

export interface ModelInfo {
  name: string; type: string; size: string; description: string; url: string; fileName: string;
  isDownloaded: boolean; isActive: boolean;
}
export const toModelInfo = (v: unknown) =>
  withDefaults<ModelInfo>(v, {
    name: "", type: "", size: "", description: "", url: "", fileName: "", isDownloaded: false,
    isActive: false,
  });

export interface ModelRecommendation {
  modelName: string; modelSize: string; reasoning: string; isEnglishOnly: boolean; languageTier: number;
}
export const toModelRecommendation = (v: unknown) =>
  withDefaults<ModelRecommendation>(v, {
    modelName: "", modelSize: "", reasoning: "", isEnglishOnly: false, languageTier: 0,
  });

export interface UpdateInfo { available: boolean; version: string; downloadUrl: string; pubDate: string }
export const toUpdateInfo = (v: unknown) =>
  withDefaults<UpdateInfo>(v, { available: false, version: "", downloadUrl: "", pubDate: "" });

export interface UpdateProgress { progress: number; status: string; error: string }
export const toUpdateProgress = (v: unknown) =>
  withDefaults<UpdateProgress>(v, { progress: 0, status: "", error: "" });

export interface AppLookupResult { bundleId: string; name: string; icon: string }
export const toAppLookupResult = (v: unknown) =>
  withDefaults<AppLookupResult>(v, { bundleId: "", name: "", icon: "" });

// One configured hotkey: `problem` "taken" (another program holds it), "keymap" (the keyboard
// layout cannot type it), "unknownKey", "failed", or empty; `message` what the user is told.
export interface HotkeyState { role: string; hotkey: string; registered: boolean; problem: string; message: string }
export const toHotkeyState = (v: unknown) =>
  withDefaults<HotkeyState>(v, { role: "", hotkey: "", registered: false, problem: "", message: "" });

export interface HotkeyHealthStatus {
  registered: boolean;
  accessibilityGranted: boolean;
  needsRestart: boolean;
  error: string;
  hotkeys: HotkeyState[];
}
export const toHotkeyHealthStatus = (v: unknown) => {
  const s = withDefaults<HotkeyHealthStatus>(v, {
    registered: false,
    accessibilityGranted: false,
    needsRestart: false,
    error: "",
    hotkeys: [],
  });
  return { ...s, hotkeys: list(s.hotkeys, toHotkeyState) };
};

// A hotkey string checked by the core: `error` why it cannot be a shortcut (when not valid),
// `warning` what it takes from other programs (it stays valid); both empty when absent.
export interface HotkeyValidationResult {
  valid: boolean;
  error: string;
  warning: string;
  isReserved: boolean;
  modifiers: number;
  hasKey: boolean;
}
export const toHotkeyValidationResult = (v: unknown) =>
  withDefaults<HotkeyValidationResult>(v, {
    valid: false,
    error: "",
    warning: "",
    isReserved: false,
    modifiers: 0,
    hasKey: false,
  });

export type WERResult = Record<string, unknown>;
export const toWERResult = (v: unknown) => obj(v) as WERResult;

// Where the speech model stands: `state` "loaded", "loading", "failed" (the file of
// `failedModel` at `failedPath` did not load: `error`), "none-installed" or "not-loaded" (models
// are installed, none is loaded). `suggestedModel`: the best installed model to use instead;
// `modelsDir`: where model files go ("ggml-<name>.bin").
export interface SpeechModelStatus {
  state: string;
  activeModel: string;
  chosenModel: string;
  chosenInstalled: boolean;
  loadingModel: string;
  failedModel: string;
  failedPath: string;
  error: string;
  suggestedModel: string;
  modelsDir: string;
  // The loaded model was loaded by itself when its file was put in the model folder.
  foundModel: string;
}
export const toSpeechModelStatus = (v: unknown) =>
  withDefaults<SpeechModelStatus>(v, {
    state: "", activeModel: "", chosenModel: "", chosenInstalled: false, loadingModel: "", failedModel: "",
    failedPath: "", error: "", suggestedModel: "", modelsDir: "", foundModel: "",
  });
