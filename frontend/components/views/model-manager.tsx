"use client";

import {
  AlertCircle,
  AlertTriangle,
  Check,
  Cpu,
  Download,
  FolderOpen,
  HardDrive,
  Loader2,
  Sparkles,
  Trash2,
  Zap,
} from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { Alert, AlertDescription, AlertTitle } from "@/components/ui/alert";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Progress } from "@/components/ui/progress";
import { SettingsGroup } from "@/components/ui/settings";
import { Switch } from "@/components/ui/switch";
import {
  ApplyAutoModelSelection,
  DeleteLLMModels,
  DownloadLLM,
  GetLLMStatus,
  GetModelRecommendation,
  GetModels,
  GetSettings,
  OpenModelsFolder,
  SetModelSelectionMode,
  SwitchModel,
} from "@/lib/bindings/app";
import { On } from "@/lib/bridge";
import {
  cancelSwitches,
  downloadFailureText,
  downloadSpeechModel,
  llmFailed,
  llmStarted,
  speechEnded,
  startFailureText,
  useDownloads,
} from "@/lib/model-downloads";
import type { LLMStatus, ModelInfo, ModelRecommendation, SpeechModelStatus } from "@/lib/models";
import { errorText } from "@/lib/settings";
import { MODEL_FILE_PATTERN, useSpeechModelStatus } from "@/lib/speech-model";
import { cn } from "@/lib/utils";

// Shown when the core's status does not name the polishing model.
const LLM_NAME = "Qwen 2.5 3B Instruct";

// The question before the language model is removed; `size` is its download's size.
export const removeLlmQuestion = (size: string) =>
  `Are you sure you want to delete the AI Polish model? You will need to download it again${size ? ` (${size})` : ""} to use AI Polish.`;

const SWITCHED = "Switched to model:";
const LOAD_FAILED = "Failed to load models";

// The element's nearest ancestor that scrolls.
function scrollerOf(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const { overflowY } = getComputedStyle(p);
    if ((overflowY === "auto" || overflowY === "scroll") && p.scrollHeight > p.clientHeight) return p;
  }
  return null;
}

// Keeps `el` (the row or switch just clicked) where it is on the screen while what a click
// changes above it (the recommendation, the chosen model's note, an error) comes and goes: its
// scrolling view follows it, until the user scrolls, clicks or types, two seconds passed, or a
// failure's sentence must be brought into view. So no other control moves under the pointer
// after a click.
let stopKeeping = () => {};
function keepInPlace(el: HTMLElement | null) {
  if (!el) return;
  const scroller = scrollerOf(el);
  if (!scroller) return;
  const top = el.getBoundingClientRect().top;
  let frame = 0;
  const follow = () => {
    const moved = el.getBoundingClientRect().top - top;
    if (Math.abs(moved) >= 0.5) scroller.scrollTop += moved;
    frame = requestAnimationFrame(follow);
  };
  const inputs = ["wheel", "touchstart", "keydown"] as const;
  const stop = () => {
    if (stopKeeping === stop) stopKeeping = () => {};
    cancelAnimationFrame(frame);
    inputs.forEach((t) => window.removeEventListener(t, stop, true));
    window.removeEventListener("pointerdown", stop, true);
  };
  inputs.forEach((t) => window.addEventListener(t, stop, true));
  // The pointer press that started this is over; the next one stops it.
  setTimeout(() => window.addEventListener("pointerdown", stop, true), 0);
  setTimeout(stop, 2000);
  stopKeeping = stop;
  frame = requestAnimationFrame(follow);
}

// The row of the control an event came from.
const rowOf = (target: EventTarget | null) =>
  target instanceof HTMLElement ? target.closest<HTMLElement>("[data-keep-in-place]") : null;

function SizeChip({ size }: { size: string }) {
  const text = size ? size.charAt(0).toUpperCase() + size.slice(1) : "";
  return (
    <span className="rounded-md bg-muted px-1.5 py-0.5 text-[11px] font-medium text-muted-foreground tabular-nums">
      {text}
    </span>
  );
}

function PercentBar({ label, percent, className }: { label: string; percent: number; className: string }) {
  return (
    <div className={cn("flex flex-col gap-1.5", className)} data-testid="download-progress">
      <div className="flex items-center justify-between gap-2 text-xs text-muted-foreground">
        <span>{label}</span>
        <span className="tabular-nums" data-testid="download-percent">
          {Math.round(percent)}%
        </span>
      </div>
      <Progress value={percent} className="h-1.5" aria-label={label} />
    </div>
  );
}

// Which speech model dictation uses, whether it is the one chosen, why none is, and where model
// files live (with a way to open that folder).
function SpeechModelState({ status }: { status: SpeechModelStatus }) {
  const [folderError, setFolderError] = useState("");
  const openFolder = async () => {
    setFolderError("");
    try {
      await OpenModelsFolder();
    } catch (err) {
      console.error("Failed to open the model folder:", err);
      // One sentence under the path it points to; nothing opened it: the path is there to copy.
      const text = errorText(err);
      const copy = text.startsWith("no application") ? "; copy its path above to open it yourself" : "";
      setFolderError(`${text.charAt(0).toUpperCase()}${text.slice(1)}${copy}.`);
    }
  };
  const { state, activeModel, chosenModel } = status;
  let active: string;
  if (state === "loaded") active = activeModel;
  else if (state === "loading") active = `Loading ${status.loadingModel}...`;
  else active = "None: dictation needs a speech model";
  // The chosen model is not the one in use: not installed, or its file did not load.
  let chosenNote = "";
  if (chosenModel && chosenModel !== activeModel && state !== "loading") {
    const instead = state === "loaded" ? `; ${activeModel} is used instead` : "";
    if (!status.chosenInstalled) chosenNote = `Your chosen model ${chosenModel} is not installed${instead}. Download it below.`;
    else if (status.failedModel === chosenModel) chosenNote = `Your chosen model ${chosenModel} could not be loaded${instead}.`;
  }
  return (
    <SettingsGroup data-testid="speech-model-state" data-state={state}>
      <div className="flex flex-col gap-1 p-4">
        <div className="flex flex-wrap items-center gap-2 text-sm">
          <span className="font-medium">Active model:</span>
          <span
            data-testid="active-model"
            className={state === "loaded" ? "" : "text-amber-700 dark:text-amber-400"}
          >
            {active}
          </span>
        </div>
        {state === "loaded" && status.foundModel === activeModel && activeModel && (
          <span className="text-xs text-muted-foreground" data-testid="found-model-note">
            {activeModel} was put in the model folder and loaded by itself.
          </span>
        )}
        {chosenNote && (
          <span className="flex items-start gap-1.5 text-xs text-amber-700 dark:text-amber-400" data-testid="chosen-model-note">
            <AlertTriangle className="mt-0.5 size-3.5 shrink-0" aria-hidden />
            {chosenNote}
          </span>
        )}
        {status.failedModel && (
          <span className="text-xs [overflow-wrap:anywhere] text-destructive select-text" data-testid="model-load-error">
            {status.failedModel} did not load: {status.error}
          </span>
        )}
      </div>
      {/* Why the folder did not open is said under the row, so that the button stays where it was
          clicked. */}
      <div className="flex flex-col gap-1 p-4">
        <div className="flex items-center justify-between gap-4">
          <div className="flex min-w-0 flex-col gap-1">
            <span className="text-sm font-medium">Model folder</span>
            <span className="font-mono text-xs [overflow-wrap:anywhere] select-text" data-testid="models-dir">
              {status.modelsDir || "unknown"}
            </span>
            <span className="text-xs text-muted-foreground" data-testid="models-dir-help">
              Speech models are files named {MODEL_FILE_PATTERN} (for example ggml-base.en.bin, with a name from the
              list below). A file you put in this folder shows up in the list, ready to use.
            </span>
          </div>
          <Button variant="outline" size="sm" onClick={() => void openFolder()} disabled={!status.modelsDir}>
            <FolderOpen />
            Open Folder
          </Button>
        </div>
        {folderError && (
          <span role="alert" className="text-xs text-destructive" data-testid="models-dir-error">
            {folderError}
          </span>
        )}
      </div>
    </SettingsGroup>
  );
}

// The model recommended for the user's languages, with automatic choice on: which it is and
// where it stands (in use, installed, downloading, not installed, why its download failed), so
// that it is not taken for the model in use when another one is.
function RecommendedBox({
  recommendation,
  model,
  percent,
  failure,
}: {
  recommendation: ModelRecommendation;
  model: ModelInfo | undefined;
  percent: number | undefined;
  failure: string | undefined;
}) {
  let state: string;
  if (model?.isActive) state = "In use";
  else if (model?.isDownloaded) state = "Installed, not in use";
  else if (percent !== undefined) state = `Downloading ${Math.round(percent)}%`;
  else state = "Not installed";
  const shownFailure = model?.isDownloaded || percent !== undefined ? undefined : failure;
  return (
    <div
      className="flex gap-3 rounded-xl border border-blue-500/30 bg-blue-50 p-4 text-sm dark:bg-blue-950/30"
      data-testid="recommended-box"
    >
      <Zap className="mt-0.5 size-4 shrink-0 text-blue-500" aria-hidden />
      <div className="flex min-w-0 flex-col gap-1">
        <span className="text-xs text-muted-foreground">Recommended for your languages</span>
        <div className="flex flex-wrap items-center gap-2">
          <span className="font-medium">{recommendation.modelName}</span>
          <SizeChip size={recommendation.modelSize} />
          <span className="text-xs text-muted-foreground" data-testid="recommended-state">
            {state}
          </span>
        </div>
        <span className="text-xs text-muted-foreground">{recommendation.reasoning}</span>
        {shownFailure && (
          <span role="alert" className="text-xs text-destructive" data-testid="recommended-error">
            {shownFailure}
          </span>
        )}
      </div>
    </div>
  );
}

// The "AI Models" section of the settings: the polishing language model (state, download,
// removal) and the speech models (download, choice of the active one, automatic choice for the
// user's languages). Downloads keep running while the section is away; see model-downloads.
export function ModelManager() {
  const downloads = useDownloads();
  const { status: speech } = useSpeechModelStatus();
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [status, setStatus] = useState<LLMStatus | null>(null);
  const [autoMode, setAutoMode] = useState(false);
  const [recommendation, setRecommendation] = useState<ModelRecommendation | null>(null);
  // The model a "Use this model" is switching to; the buttons wait for it.
  const [switching, setSwitching] = useState<string | null>(null);

  const alive = useRef(true);
  const autoRef = useRef(autoMode);
  autoRef.current = autoMode;
  const recRef = useRef(recommendation);
  recRef.current = recommendation;

  const loadModels = useCallback(async () => {
    setLoading(true);
    try {
      const list = await GetModels();
      if (!alive.current) return;
      setModels(list);
      // Only its own failure: what went wrong with a switch or a download stays until the user
      // acts again.
      setError((e) => (e === LOAD_FAILED ? "" : e));
      // A model on disk is no longer downloading, whatever events were missed.
      for (const m of list) if (m.isDownloaded) speechEnded(m.name);
    } catch (err) {
      console.error("Failed to load models:", err);
      if (alive.current) setError(LOAD_FAILED);
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  const loadStatus = useCallback(async () => {
    try {
      const s = await GetLLMStatus();
      if (alive.current) setStatus(s);
    } catch (err) {
      console.error("Failed to load LLM status:", err);
    }
  }, []);

  const loadMode = useCallback(async () => {
    try {
      const settings = await GetSettings();
      if (!alive.current) return;
      setAutoMode(settings.modelSelectionMode === "auto");
      const rec = await GetModelRecommendation();
      if (alive.current) setRecommendation(rec);
    } catch (err) {
      console.error("Failed to load auto mode settings:", err);
    }
  }, []);

  // Why the polishing model's last download failed, in its row as well as in the alert above
  // (which may be out of view), until it is started again. As it appears, the alert above may
  // push the row down: a failure that comes while the page is open is brought into view where
  // the user clicked (one from before the page opened is not scrolled to).
  const llmFailure = downloads.llm.downloading || status?.modelInstalled ? "" : downloads.llmError;
  const llmFailureRef = useRef<HTMLParagraphElement>(null);
  const shownFailure = useRef(llmFailure);
  useEffect(() => {
    if (llmFailure === shownFailure.current) return;
    shownFailure.current = llmFailure;
    if (!llmFailure || !llmFailureRef.current) return;
    stopKeeping();
    llmFailureRef.current.scrollIntoView({ block: "nearest" });
  }, [llmFailure]);

  useEffect(() => {
    alive.current = true;
    void loadModels();
    void loadStatus();
    void loadMode();
    return () => {
      alive.current = false;
    };
  }, [loadModels, loadStatus, loadMode]);

  useEffect(() => {
    // A switch chosen with the download (see model-downloads) follows it wherever the user
    // is; the list shows it from "model-switched".
    const offs = [
      On("model-download-complete", () => void loadModels()),
      On("model-switched", () => void loadModels()),
      // Model files put in place or taken away, a load that ended.
      On("speech-model:status", () => void loadModels()),
      // A failed download of a speech model is told in its row (see model-downloads), where it
      // stays until that model's download is started again.
      On("llm-download-complete", () => void loadStatus()),
      On("llm-download-error", (ev) => {
        if (ev.data !== null && ev.data !== undefined) setError(downloadFailureText(ev.data, "polish"));
        void loadStatus();
      }),
    ];
    const onFocus = () => void loadModels();
    window.addEventListener("focus", onFocus);
    return () => {
      offs.forEach((off) => off());
      window.removeEventListener("focus", onFocus);
    };
  }, [loadModels, loadStatus]);

  // In automatic mode the recommended model becomes active once downloaded.
  const downloadModel = useCallback((name: string) => {
    setError("");
    const switchWhenDone = autoRef.current && recRef.current?.modelName === name;
    downloadSpeechModel(name, { switchWhenDone }).catch((err) => {
      // Noted as the model's failure, shown in its row.
      console.error("Download failed:", err);
    });
  }, []);

  const chooseModel = async (name: string) => {
    setError("");
    setSwitching(name);
    // A model chosen by hand wins over a switch still waiting for a download.
    cancelSwitches();
    // Choosing a model by hand ends the automatic choice; the switch goes back when the mode
    // could not be stored.
    let revertAuto = autoRef.current;
    try {
      if (revertAuto) {
        setAutoMode(false);
        await SetModelSelectionMode("manual");
        revertAuto = false;
      }
      const reply = await SwitchModel(name);
      if (!reply.startsWith(SWITCHED) && alive.current) setError(reply);
    } catch (err) {
      console.error("Switch failed:", err);
      if (alive.current) {
        setError("Failed to switch model");
        if (revertAuto) setAutoMode(true);
      }
    } finally {
      if (alive.current) setSwitching(null);
    }
  };

  const toggleAuto = async (on: boolean) => {
    const previous = autoRef.current;
    setAutoMode(on);
    setError("");
    try {
      await SetModelSelectionMode(on ? "auto" : "manual");
      if (!on) {
        cancelSwitches();
        return;
      }
      await ApplyAutoModelSelection();
      const rec = await GetModelRecommendation();
      if (alive.current) setRecommendation(rec);
      const list = await GetModels();
      const target = list.find((m) => m.name === rec.modelName);
      if (target && !target.isDownloaded) {
        recRef.current = rec;
        downloadModel(target.name);
      } else if (target && !target.isActive) {
        const reply = await SwitchModel(target.name);
        if (!reply.startsWith(SWITCHED) && alive.current) setError(reply);
      }
      await loadModels();
    } catch (err) {
      console.error("Failed to toggle auto mode:", err);
      if (alive.current) setAutoMode(previous);
    }
  };

  const downloadLlm = () => {
    llmStarted();
    setError("");
    DownloadLLM().catch((err) => {
      console.error("LLM download failed:", err);
      llmFailed(startFailureText("polish", errorText(err)));
      if (alive.current) setError("Failed to download AI model");
    });
  };

  const removeLlm = async () => {
    if (!window.confirm(removeLlmQuestion(status?.modelSize ?? ""))) return;
    setError("");
    try {
      const reply = await DeleteLLMModels();
      // The core answers a failed removal in its reply rather than by rejecting.
      if (reply.startsWith("Failed")) throw new Error(reply);
    } catch (err) {
      console.error("Failed to delete LLM:", err);
      if (alive.current) setError("Failed to delete AI model");
    }
    await loadStatus();
  };

  if (loading && models.length === 0) {
    return (
      <div className="flex justify-center py-10" data-testid="model-manager" data-loading="true">
        <Loader2 className="size-6 animate-spin text-muted-foreground" aria-label="Loading models" />
      </div>
    );
  }

  const llm = downloads.llm;
  const llmTitle = status?.modelName || LLM_NAME;

  return (
    <div
      className="flex flex-col gap-6"
      data-testid="model-manager"
      onClickCapture={(e) => keepInPlace(rowOf(e.target))}
    >
      {error && (
        <Alert variant="destructive" className="flex gap-3" data-testid="model-error">
          <AlertCircle className="mt-0.5 size-4 shrink-0" aria-hidden />
          <div>
            <AlertTitle>Error</AlertTitle>
            <AlertDescription>{error}</AlertDescription>
          </div>
        </Alert>
      )}

      <div className="flex flex-col gap-2">
        <h3 className="text-sm font-medium text-muted-foreground">AI Polish Model</h3>
        <SettingsGroup>
          <div
            className="flex flex-col gap-2 p-4"
            data-keep-in-place
            data-testid="llm-row"
            data-state={
              llm.downloading ? "downloading" : status?.modelInstalled ? "installed" : llmFailure ? "failed" : "missing"
            }
          >
            <div className="flex items-center justify-between gap-4">
              <div className="flex min-w-0 flex-col gap-1">
                <div className="flex flex-wrap items-center gap-2">
                  <span className="text-sm font-medium">{llmTitle}</span>
                  {llm.downloading ? (
                    <Badge variant="secondary">Downloading...</Badge>
                  ) : status?.modelInstalled ? (
                    <Badge variant="success">Installed</Badge>
                  ) : (
                    <Badge variant="outline">Ready to Download</Badge>
                  )}
                </div>
                <span className="text-xs text-muted-foreground">
                  Enhances transcriptions with grammar fixes and style improvements.
                </span>
                <div className="flex flex-wrap items-center gap-3 text-xs text-muted-foreground">
                  {status?.modelSize && (
                    <span className="flex items-center gap-1" data-testid="llm-size">
                      <HardDrive className="size-3.5" aria-hidden />
                      {status.modelSize}
                    </span>
                  )}
                  <span className="flex items-center gap-1">
                    <Cpu className="size-3.5" aria-hidden />
                    Local Execution
                  </span>
                </div>
              </div>
              {llm.downloading ? (
                <PercentBar label={llm.statusText} percent={llm.percent} className="min-w-[140px]" />
              ) : status?.modelInstalled ? (
                <Button
                  variant="ghost"
                  size="sm"
                  className="text-red-600 hover:text-red-600 dark:text-red-400"
                  onClick={() => void removeLlm()}
                  aria-label={`Remove ${llmTitle}`}
                >
                  <Trash2 />
                  Remove
                </Button>
              ) : (
                <Button variant="secondary" size="sm" onClick={downloadLlm} aria-label={`Download ${llmTitle}`}>
                  <Download />
                  {llmFailure ? "Try Again" : "Download"}
                </Button>
              )}
            </div>
            {llmFailure && (
              <p ref={llmFailureRef} role="alert" className="text-xs text-destructive" data-testid="llm-row-error">
                {llmFailure}
              </p>
            )}
          </div>
        </SettingsGroup>
      </div>

      <div className="flex flex-col gap-2">
        <h3 className="text-sm font-medium text-muted-foreground">Transcription Models</h3>
        {speech && <SpeechModelState status={speech} />}
        <SettingsGroup>
          <div className="flex items-center justify-between gap-4 p-4" data-keep-in-place>
            <div className="flex min-w-0 flex-col gap-0.5">
              <span className="flex items-center gap-1.5 text-sm font-medium" id="auto-select-label">
                <Sparkles className="size-4 text-blue-500" aria-hidden />
                Auto-select best model
              </span>
              <span className="text-xs text-muted-foreground" id="auto-select-description">
                Automatically select the optimal model based on your language preferences
              </span>
            </div>
            <Switch
              checked={autoMode}
              onCheckedChange={(on) => void toggleAuto(on)}
              aria-labelledby="auto-select-label"
              aria-describedby="auto-select-description"
              data-testid="auto-select"
            />
          </div>
        </SettingsGroup>

        {autoMode && recommendation && (
          <RecommendedBox
            recommendation={recommendation}
            model={models.find((m) => m.name === recommendation.modelName)}
            percent={downloads.speech[recommendation.modelName]}
            failure={downloads.speechErrors[recommendation.modelName]}
          />
        )}

        <SettingsGroup data-testid="model-list">
          {models.map((m) => {
            const percent = m.isDownloaded ? undefined : downloads.speech[m.name];
            const recommended = autoMode && recommendation?.modelName === m.name && !m.isActive;
            // Why its last download failed, until the user starts it again.
            const failure = m.isDownloaded || percent !== undefined ? undefined : downloads.speechErrors[m.name];
            return (
              <div
                key={m.name}
                className="flex flex-col gap-2 p-4"
                data-keep-in-place
                data-testid={`model-row-${m.name}`}
                data-state={
                  percent !== undefined
                    ? "downloading"
                    : m.isActive
                      ? "active"
                      : m.isDownloaded
                        ? "downloaded"
                        : failure
                          ? "failed"
                          : "missing"
                }
              >
                <div className="flex items-center justify-between gap-4">
                  <div className="flex min-w-0 flex-col gap-1">
                    <div className="flex flex-wrap items-center gap-2">
                      <span className="text-sm font-medium">{m.name}</span>
                      {m.isActive && <Badge className="border-transparent bg-blue-500 text-white">Active</Badge>}
                      {recommended && (
                        <Badge variant="outline" className="border-blue-500 text-blue-600 dark:text-blue-400">
                          Recommended
                        </Badge>
                      )}
                      <SizeChip size={m.size} />
                    </div>
                    <span className="text-xs text-muted-foreground">{m.description}</span>
                  </div>
                  <div className="flex min-w-[120px] justify-end">
                    {percent !== undefined ? (
                      <PercentBar label="Wait..." percent={percent} className="w-[120px]" />
                    ) : m.isDownloaded && m.isActive ? (
                      <Button variant="ghost" size="sm" disabled>
                        <Check />
                        Selected
                      </Button>
                    ) : m.isDownloaded ? (
                      <Button
                        variant="outline"
                        size="sm"
                        disabled={switching !== null}
                        onClick={() => void chooseModel(m.name)}
                        aria-label={`Use this model: ${m.name}`}
                      >
                        {switching === m.name && <Loader2 className="animate-spin" />}
                        Use this model
                      </Button>
                    ) : (
                      <Button
                        variant="secondary"
                        size="sm"
                        onClick={() => downloadModel(m.name)}
                        aria-label={`Download ${m.name}`}
                      >
                        <Download />
                        {failure ? "Try Again" : "Download"}
                      </Button>
                    )}
                  </div>
                </div>
                {failure && (
                  <p role="alert" className="text-xs text-destructive" data-testid="model-row-error">
                    {failure}
                  </p>
                )}
              </div>
            );
          })}
        </SettingsGroup>
      </div>
    </div>
  );
}
