"use client";

import { Check, CloudDownload, Loader2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { Card, CardContent } from "@/components/ui/card";
import { Progress } from "@/components/ui/progress";
import {
  ApplyAutoModelSelection,
  DownloadLLM,
  DownloadModel,
  GetLLMStatus,
  GetModelRecommendation,
  GetModels,
  SwitchModel,
} from "@/lib/bindings/app";
import { On } from "@/lib/bridge";
import type { ModelRecommendation } from "@/lib/models";
import { downloadFailureText, startFailureText } from "@/lib/model-downloads";
import { FALLBACK_RECOMMENDATION, totalDownloadText } from "@/lib/onboarding";
import { errorText } from "@/lib/settings";
import { saveSettings } from "@/lib/settings-record";
import { useSpeechModelStatus } from "@/lib/speech-model";
import { StepIcon, StepItem, StepLayout, StepText, StepTitle } from "./step-layout";

type Phase = "idle" | "downloading" | "completed";

function ModelCard({
  testId,
  title,
  detail,
  percent,
  done,
}: {
  testId: string;
  title: string;
  detail: string;
  percent: number;
  done: boolean;
}) {
  return (
    <Card data-testid={testId} data-done={done}>
      <CardContent className="flex flex-col gap-2 p-4">
        <div className="flex items-center justify-between gap-2">
          <div>
            <div className="text-sm font-medium">{title}</div>
            <div className="text-xs text-muted-foreground">{detail}</div>
          </div>
          {done ? (
            <Check className="size-5 text-green-500" aria-label="Done" />
          ) : (
            <span className="text-sm tabular-nums" data-testid={`${testId}-percent`}>
              {Math.round(percent)}%
            </span>
          )}
        </div>
        <Progress value={done ? 100 : percent} className="h-1" />
      </CardContent>
    </Card>
  );
}

// The recommended speech model, needed to dictate, and the polishing model, which is optional:
// without it dictations are pasted as recognised until it is installed.
export function ModelsStep({ onBack, onNext }: { onBack: () => void; onNext: () => void }) {
  const [rec, setRec] = useState<ModelRecommendation | null>(null);
  const [loading, setLoading] = useState(true);
  const [phase, setPhase] = useState<Phase>("idle");
  const [speechPercent, setSpeechPercent] = useState(0);
  const [speechDone, setSpeechDone] = useState(false);
  const [llmPercent, setLlmPercent] = useState(0);
  const [llmDone, setLlmDone] = useState(false);
  const [llmStatus, setLlmStatus] = useState("");
  // The polishing model's size as the core gives it (that of the file it downloads).
  const [llmSize, setLlmSize] = useState("");
  const [llmBusy, setLlmBusy] = useState(false);
  // The speech model's and the polishing model's last failures, shown together.
  const [speechError, setSpeechError] = useState("");
  const [polishError, setPolishError] = useState("");
  // The speech model's download failed (as without a network): the first run may go on
  // without it, and the main window offers it again.
  const [speechFailed, setSpeechFailed] = useState(false);
  const recRef = useRef<ModelRecommendation | null>(null);
  const llmDoneRef = useRef(false);
  llmDoneRef.current = llmDone;
  // Where the speech model stands in the core: a model in the model folder (downloaded, or
  // copied in by hand) that is loaded is the speech model this step is about, whichever it is.
  const { status: speech } = useSpeechModelStatus();
  const inUse = speech?.state === "loaded" ? speech.activeModel : "";
  const speechReady = speechDone || inUse !== "";
  const loadingModel = speech?.state === "loading" ? speech.loadingModel : "";
  const switching = useRef(false);

  // The recommended model's file is there (downloaded, or put in the model folder by hand) but
  // not in use: it is loaded, and then counts as done.
  const loadDownloaded = async (name: string) => {
    if (switching.current) return;
    switching.current = true;
    setSpeechPercent(100);
    try {
      const reply = await SwitchModel(name);
      if (!reply.startsWith("Switched to model:")) {
        console.error("Failed to switch model:", reply);
        setSpeechError(reply);
        setSpeechFailed(true);
        setPhase((p) => (p === "completed" ? p : "idle"));
        return;
      }
      setSpeechDone(true);
    } catch (err) {
      console.error("Failed to switch model:", err);
    } finally {
      switching.current = false;
    }
  };
  const loadDownloadedRef = useRef(loadDownloaded);
  loadDownloadedRef.current = loadDownloaded;

  // The automatic choice of the recommended model is stored once that model is in use: a
  // download that fails (as without a network) leaves no choice of a model that is not there.
  const applyAutoSelection = () =>
    ApplyAutoModelSelection().catch((err) => console.error("Failed to apply automatic model selection:", err));

  useEffect(() => {
    let alive = true;
    (async () => {
      let r: ModelRecommendation = FALLBACK_RECOMMENDATION;
      try {
        r = await GetModelRecommendation();
        const models = await GetModels();
        const found = models.find((m) => m.name === r.modelName && m.isDownloaded);
        if (found && alive) {
          recRef.current = r;
          if (found.isActive) {
            setSpeechPercent(100);
            setSpeechDone(true);
          } else {
            void loadDownloadedRef.current(found.name);
          }
        }
        const status = await GetLLMStatus();
        if (alive) setLlmSize(status.modelSize);
        if (status.modelInstalled && alive) {
          setLlmPercent(100);
          setLlmDone(true);
        }
      } catch (err) {
        console.error("Failed to load model recommendation:", err);
        r = FALLBACK_RECOMMENDATION;
      }
      if (!alive) return;
      recRef.current = r;
      setRec(r);
      setLoading(false);
    })();
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    if (speechReady && llmDone) setPhase("completed");
  }, [speechReady, llmDone]);
  // A model in use makes an earlier failure of the speech model's download moot.
  useEffect(() => {
    if (!inUse) return;
    setSpeechError("");
    setSpeechFailed(false);
  }, [inUse]);

  useEffect(() => {
    const recommended = (data: unknown) => {
      const d = data as { model?: unknown } | null;
      return recRef.current !== null && d?.model === recRef.current.modelName;
    };
    const downloading = () => setPhase((p) => (p === "completed" ? p : "downloading"));
    const offs = [
      On("model-download-progress", (ev) => {
        if (!recommended(ev.data)) return;
        downloading();
        const p = (ev.data as { progress?: unknown }).progress;
        setSpeechPercent(typeof p === "number" ? p : 0);
      }),
      On("model-download-complete", (ev) => {
        if (!recommended(ev.data)) return;
        setSpeechPercent(100);
        const name = recRef.current!.modelName;
        SwitchModel(name)
          .then(async (reply) => {
            if (!reply.startsWith("Switched to model:")) console.error("Failed to switch model:", reply);
            else await applyAutoSelection();
          })
          .catch((err) => console.error("Failed to switch model:", err))
          .finally(() => setSpeechDone(true));
      }),
      On("model-download-error", (ev) => {
        if (!recommended(ev.data)) return;
        const e = (ev.data as { error?: unknown }).error;
        const name = recRef.current!.modelName;
        // A download that failed because the file is there already (put in the model folder by
        // hand meanwhile) is no failure: the model is loaded and counts as done.
        GetModels()
          .catch(() => [])
          .then((models) => {
            if (models.some((m) => m.name === name && m.isDownloaded)) {
              setSpeechError("");
              void loadDownloadedRef.current(name);
              return;
            }
            setSpeechError(downloadFailureText(e, "speech"));
            setSpeechFailed(true);
            setPhase((p) => (p === "completed" ? p : "idle"));
          });
      }),
      On("llm-download-progress", (ev) => {
        const d = ev.data as { progress?: unknown; step?: unknown } | null;
        if (typeof d?.progress !== "number") return;
        downloading();
        setLlmBusy(true);
        setLlmPercent(d.progress);
        setLlmStatus(d.step === "server" ? "Downloading Engine..." : "Downloading Model...");
      }),
      On("llm-download-complete", () => {
        setLlmPercent(100);
        setLlmDone(true);
        setLlmBusy(false);
        setLlmStatus("Installed");
      }),
      On("llm-download-error", (ev) => {
        setLlmBusy(false);
        if (ev.data === null || llmDoneRef.current) return;
        // The card no longer claims a download under way.
        setLlmStatus("");
        setLlmPercent(0);
        setPolishError(downloadFailureText(ev.data, "polish"));
        setPhase((p) => (p === "completed" ? p : "idle"));
      }),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  const downloadLlm = () => {
    setLlmBusy(true);
    setPolishError("");
    DownloadLLM()
      .then((reply) => {
        if (reply !== "Download started") {
          setLlmBusy(false);
          setPolishError(startFailureText("polish", reply));
        }
      })
      .catch((err) => {
        setLlmBusy(false);
        setPolishError(startFailureText("polish", errorText(err)));
        setPhase((p) => (p === "completed" ? p : "idle"));
      });
  };

  const downloadAll = async () => {
    if (!rec) return;
    setPhase("downloading");
    setSpeechError("");
    setPolishError("");
    setSpeechFailed(false);
    if (!speechReady) {
      DownloadModel(rec.modelName)
        .then((reply) => {
          if (reply.includes("already exists")) {
            setSpeechPercent(100);
            setSpeechDone(true);
          }
        })
        .catch((err) => {
          setSpeechError(startFailureText("speech", errorText(err)));
          setSpeechFailed(true);
          setPhase("idle");
        });
    }
    if (!llmDone) downloadLlm();
  };

  const showCards = phase !== "idle" || speechReady || llmDone;
  // The speech model alone is enough to go on; the polishing model may follow later.
  const canContinue = speechReady;
  // Another model than the recommended one is in use (the user put its file in the model
  // folder): it is the one set up here, and the recommended one waits.
  const ownModel = inUse !== "" && rec !== null && inUse !== rec.modelName;
  let speechDetail = `${rec ? (rec.isEnglishOnly ? "English-optimized" : "Multilingual") : "Loading..."} (${rec?.modelSize || "..."})`;
  if (ownModel) speechDetail = `${inUse}, in use`;
  else if (!speechReady && loadingModel) speechDetail = `Loading ${loadingModel}...`;
  // What each button fetches: "Download Recommended Models" the speech model and the polishing
  // model unless it is installed; "Download Polishing Model" the polishing model.
  const recommendedTotal = totalDownloadText(rec?.modelSize, llmDone ? "" : llmSize);
  const polishButton = llmSize ? `Download Polishing Model (${llmSize})` : "Download Polishing Model";

  // Going on with a model of the user's own makes it their chosen model (start-up loads it);
  // the recommended one is offered once it can be downloaded.
  const next = () => {
    if (ownModel) {
      saveSettings({ activeWhisperModel: inUse }).catch((err) => console.error("Failed to store the model in use:", err));
    }
    onNext();
  };

  return (
    <StepLayout step="models" compact onBack={onBack} backDisabled={phase === "downloading" && !speechReady}>
      <StepIcon icon={CloudDownload} />
      <StepItem>
        <StepTitle>Download Models</StepTitle>
      </StepItem>
      <StepItem>
        <StepText>We&apos;ve selected the best models for your language preferences.</StepText>
      </StepItem>
      {!loading && rec && (
        <StepItem>
          <div
            className="rounded-xl border border-blue-500/30 bg-blue-50 p-4 text-sm dark:bg-blue-950/30"
            data-testid="recommendation"
          >
            {ownModel ? (
              <>
                <div className="font-medium">
                  {inUse} <span className="text-muted-foreground">(in use, from your model folder)</span>
                </div>
                <div className="text-muted-foreground">
                  {rec.modelName} ({rec.modelSize || "..."}) is recommended for your languages: Velto offers it once it
                  can be downloaded, and Settings → AI Models has it whenever you want it.
                </div>
              </>
            ) : (
              <>
                <div className="font-medium">
                  {rec.modelName} <span className="text-muted-foreground">({rec.modelSize || "..."})</span>
                </div>
                <div className="text-muted-foreground">{rec.reasoning}</div>
              </>
            )}
          </div>
        </StepItem>
      )}
      {(speechError || polishError) && (
        <div
          className="flex flex-col gap-1 rounded-xl border border-red-500/30 bg-red-50 p-4 text-sm text-red-700 dark:bg-red-950/30 dark:text-red-400"
          data-testid="models-error"
        >
          {speechError && <p>{speechError}</p>}
          {polishError && <p>{polishError}</p>}
        </div>
      )}
      {showCards && (
        <div className="grid grid-cols-2 gap-3">
          <ModelCard
            testId="speech-model"
            title="Transcription Model"
            detail={speechDetail}
            percent={speechPercent}
            done={speechReady}
          />
          <ModelCard
            testId="polish-model"
            title="Polishing Model"
            detail={llmDone ? "Installed" : llmStatus || "Smart style & grammar fix"}
            percent={llmPercent}
            done={llmDone}
          />
        </div>
      )}
      <StepItem className="flex flex-col gap-2">
        {canContinue ? (
          <Button size="lg" className="w-full bg-green-600 text-white hover:bg-green-600/90" onClick={next}>
            Continue
          </Button>
        ) : phase === "downloading" ? (
          <Button size="lg" className="w-full" disabled>
            <Loader2 className="animate-spin" />
            Downloading...
          </Button>
        ) : (
          <Button size="lg" className="w-full" disabled={loading} onClick={downloadAll}>
            Download Recommended Models
          </Button>
        )}
        {!speechReady && speechFailed && (
          <Button variant="outline" onClick={onNext}>
            Continue without a model
          </Button>
        )}
        {speechReady && !llmDone && (
          <p className="text-center text-xs text-muted-foreground" data-testid="polish-optional">
            The polishing model is optional: until it is installed, dictations are pasted without polishing.
          </p>
        )}
        {/* Offered once nothing downloads any more, whichever of the two ended first. */}
        {speechReady && !llmDone && !llmBusy && (
          <Button variant="outline" onClick={downloadLlm}>
            {polishButton}
          </Button>
        )}
        <p className="text-center text-xs text-muted-foreground">
          {speechReady
            ? "You can change these models later in Settings."
            : `You can change these models later in Settings ~ ${recommendedTotal} total`}
        </p>
      </StepItem>
    </StepLayout>
  );
}
