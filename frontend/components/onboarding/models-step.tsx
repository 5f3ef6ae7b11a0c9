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

  useEffect(() => {
    let alive = true;
    (async () => {
      let r: ModelRecommendation = FALLBACK_RECOMMENDATION;
      try {
        r = await GetModelRecommendation();
        const models = await GetModels();
        if (models.some((m) => m.name === r.modelName && m.isDownloaded)) {
          if (alive) {
            setSpeechPercent(100);
            setSpeechDone(true);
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
    if (speechDone && llmDone) setPhase("completed");
  }, [speechDone, llmDone]);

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
          .then((reply) => {
            if (!reply.startsWith("Switched to model:")) console.error("Failed to switch model:", reply);
          })
          .catch((err) => console.error("Failed to switch model:", err))
          .finally(() => setSpeechDone(true));
      }),
      On("model-download-error", (ev) => {
        if (!recommended(ev.data)) return;
        const e = (ev.data as { error?: unknown }).error;
        setSpeechError(downloadFailureText(e, "speech"));
        setSpeechFailed(true);
        setPhase("idle");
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
    try {
      await ApplyAutoModelSelection();
    } catch (err) {
      console.error("Failed to apply automatic model selection:", err);
    }
    if (!speechDone) {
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

  const showCards = phase !== "idle" || speechDone || llmDone;
  // The speech model alone is enough to go on; the polishing model may follow later.
  const canContinue = speechDone;
  const speechDetail = rec ? (rec.isEnglishOnly ? "English-optimized" : "Multilingual") : "Loading...";

  return (
    <StepLayout step="models" compact onBack={onBack} backDisabled={phase === "downloading" && !speechDone}>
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
            <div className="font-medium">
              {rec.modelName} <span className="text-muted-foreground">({rec.modelSize || "..."})</span>
            </div>
            <div className="text-muted-foreground">{rec.reasoning}</div>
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
            detail={`${speechDetail} (${rec?.modelSize || "..."})`}
            percent={speechPercent}
            done={speechDone}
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
          <Button size="lg" className="w-full bg-green-600 text-white hover:bg-green-600/90" onClick={onNext}>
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
        {!speechDone && speechFailed && (
          <Button variant="outline" onClick={onNext}>
            Continue without a model
          </Button>
        )}
        {speechDone && !llmDone && (
          <p className="text-center text-xs text-muted-foreground" data-testid="polish-optional">
            The polishing model is optional: until it is installed, dictations are pasted without polishing.
          </p>
        )}
        {/* Offered once nothing downloads any more, whichever of the two ended first. */}
        {speechDone && !llmDone && !llmBusy && (
          <Button variant="outline" onClick={downloadLlm}>
            Download Polishing Model
          </Button>
        )}
        <p className="text-center text-xs text-muted-foreground">
          You can change these models later in Settings ~ {totalDownloadText(rec?.modelSize, llmSize)} total
        </p>
      </StepItem>
    </StepLayout>
  );
}
