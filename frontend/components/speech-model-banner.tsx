"use client";

import { Download, MicOff } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { Progress } from "@/components/ui/progress";
import { GetModelRecommendation, GetModels } from "@/lib/bindings/app";
import { On } from "@/lib/bridge";
import { downloadSpeechModel, useDownloads } from "@/lib/model-downloads";
import type { ModelRecommendation } from "@/lib/models";

// Shown over the views while no speech model is on disk (a first run that went on without
// one, offline): dictation cannot work, so the banner offers the recommended model, which
// becomes active once downloaded.
export function SpeechModelBanner() {
  const downloads = useDownloads();
  const [missing, setMissing] = useState(false);
  const [rec, setRec] = useState<ModelRecommendation | null>(null);
  const alive = useRef(true);

  const check = useCallback(async () => {
    try {
      const models = await GetModels();
      const none = !models.some((m) => m.isDownloaded);
      if (!alive.current) return;
      setMissing(none);
      if (none) {
        const r = await GetModelRecommendation();
        if (alive.current) setRec(r);
      }
    } catch (err) {
      console.error("Failed to check speech models:", err);
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void check();
    const offs = [On("model-download-complete", () => void check()), On("model-switched", () => void check())];
    return () => {
      alive.current = false;
      offs.forEach((off) => off());
    };
  }, [check]);

  if (!missing || !rec) return null;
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

  return (
    <div
      role="alert"
      data-testid="speech-model-banner"
      className="mx-4 mt-3 flex flex-wrap items-center gap-3 rounded-xl border border-amber-300 bg-amber-50 p-3 text-amber-900 dark:border-amber-500/30 dark:bg-amber-500/10 dark:text-amber-200"
    >
      <div className="flex size-8 shrink-0 items-center justify-center rounded-lg bg-amber-100 dark:bg-amber-500/20">
        <MicOff className="size-4 text-amber-600 dark:text-amber-400" aria-hidden />
      </div>
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="text-sm font-semibold">No speech model installed</span>
        <span className="text-xs">
          Dictation needs a speech model. Download the recommended one ({model}, {rec.modelSize}) or choose one in
          Settings.
        </span>
        {error && percent === undefined && (
          <span className="text-xs text-destructive" data-testid="speech-model-error">
            Download failed: {error}
          </span>
        )}
      </div>
      {percent !== undefined ? (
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
      )}
    </div>
  );
}
