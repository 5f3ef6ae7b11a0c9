"use client";

import { Download, Loader2, MicOff, RefreshCw } from "lucide-react";
import { type ReactNode, useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { Progress } from "@/components/ui/progress";
import { GetModelRecommendation, SwitchModel } from "@/lib/bindings/app";
import { downloadSpeechModel, useDownloads } from "@/lib/model-downloads";
import type { ModelRecommendation } from "@/lib/models";
import { useSpeechModelStatus } from "@/lib/speech-model";

const SWITCHED = "Switched to model:";

// Shown over the views while no speech model is loaded, since dictation cannot work: why (none
// installed, the file that failed to load and its error, installed but not in use, or still
// loading) and what to do about it (download the recommended model, which becomes active once
// downloaded; load the file again; use another installed model).
export function SpeechModelBanner() {
  const downloads = useDownloads();
  const { status, refresh } = useSpeechModelStatus();
  const [rec, setRec] = useState<ModelRecommendation | null>(null);
  // The model a button of the banner is loading, and why it did not load.
  const [switching, setSwitching] = useState<string | null>(null);
  const [switchError, setSwitchError] = useState("");
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const state = status?.state ?? "loaded";
  useEffect(() => {
    if (state !== "none-installed") return;
    GetModelRecommendation()
      .then((r) => alive.current && setRec(r))
      .catch((err) => console.error("Failed to get the model recommendation:", err));
  }, [state]);

  if (!status || state === "loaded" || (state === "none-installed" && !rec)) return null;

  const use = async (model: string) => {
    setSwitching(model);
    setSwitchError("");
    try {
      const reply = await SwitchModel(model);
      if (!reply.startsWith(SWITCHED) && alive.current) setSwitchError(reply);
    } catch (err) {
      console.error("Switch failed:", err);
      if (alive.current) setSwitchError(`Failed to switch model: ${String(err)}`);
    } finally {
      if (alive.current) setSwitching(null);
      void refresh();
    }
  };

  let title: string;
  let body: ReactNode;
  let action: ReactNode = null;
  if (state === "loading") {
    title = "Loading the speech model";
    body = <span className="text-xs">Dictation starts working once {status.loadingModel} is loaded.</span>;
    action = <Loader2 className="size-5 animate-spin" aria-label="Loading" />;
  } else if (state === "none-installed" && rec) {
    const model = rec.modelName;
    const percent = downloads.speech[model];
    const error = downloads.speechErrors[model];
    // The recommendation is asked again: the languages may have changed since it was shown.
    const download = async () => {
      try {
        const current = await GetModelRecommendation();
        if (alive.current) setRec(current);
        await downloadSpeechModel(current.modelName, { switchWhenDone: true });
      } catch (err) {
        console.error("Download failed:", err);
      }
    };
    title = "No speech model installed";
    body = (
      <>
        <span className="text-xs">
          Dictation needs a speech model. Download the recommended one ({model}, {rec.modelSize}) or choose one in
          Settings.
        </span>
        {error && percent === undefined && (
          <span className="text-xs text-destructive" data-testid="speech-model-error">
            {error}
          </span>
        )}
      </>
    );
    action =
      percent !== undefined ? (
        <div className="flex w-36 flex-col gap-1" data-testid="speech-model-progress">
          <div className="flex justify-between text-xs">
            <span>Downloading...</span>
            <span className="tabular-nums">{Math.round(percent)}%</span>
          </div>
          <Progress value={percent} className="h-1.5" aria-label="Downloading..." />
        </div>
      ) : (
        <Button size="sm" variant="outline" onClick={() => void download()}>
          <Download />
          {error ? "Try Again" : "Download"}
        </Button>
      );
  } else if (state === "failed") {
    title = "The speech model could not be loaded";
    body = (
      <>
        <span className="text-xs select-text" data-testid="speech-model-failed-file">
          File: {status.failedPath || status.failedModel}
        </span>
        <span className="text-xs [overflow-wrap:anywhere] select-text" data-testid="speech-model-load-error">
          {status.error}
        </span>
      </>
    );
    action = (
      <div className="flex flex-wrap gap-2">
        <Button size="sm" variant="outline" disabled={switching !== null} onClick={() => void use(status.failedModel)}>
          {switching === status.failedModel ? <Loader2 className="animate-spin" /> : <RefreshCw />}
          Try Again
        </Button>
        {status.suggestedModel && (
          <Button size="sm" variant="outline" disabled={switching !== null} onClick={() => void use(status.suggestedModel)}>
            {switching === status.suggestedModel && <Loader2 className="animate-spin" />}
            Use {status.suggestedModel}
          </Button>
        )}
      </div>
    );
  } else {
    title = "No speech model loaded";
    body = (
      <span className="text-xs">
        {status.suggestedModel} is installed but not in use. Use it, or choose another in Settings.
      </span>
    );
    action = status.suggestedModel && (
      <Button size="sm" variant="outline" disabled={switching !== null} onClick={() => void use(status.suggestedModel)}>
        {switching === status.suggestedModel && <Loader2 className="animate-spin" />}
        Use {status.suggestedModel}
      </Button>
    );
  }

  return (
    <div
      role="alert"
      data-testid="speech-model-banner"
      data-state={state}
      className="mx-4 mt-3 flex flex-wrap items-center gap-3 rounded-xl border border-amber-300 bg-amber-50 p-3 text-amber-900 dark:border-amber-500/30 dark:bg-amber-500/10 dark:text-amber-200"
    >
      <div className="flex size-8 shrink-0 items-center justify-center rounded-lg bg-amber-100 dark:bg-amber-500/20">
        <MicOff className="size-4 text-amber-600 dark:text-amber-400" aria-hidden />
      </div>
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="text-sm font-semibold">{title}</span>
        {body}
        {switchError && (
          <span className="text-xs text-destructive" data-testid="speech-model-switch-error">
            {switchError}
          </span>
        )}
      </div>
      {action}
    </div>
  );
}
