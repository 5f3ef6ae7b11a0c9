"use client";

import { Check, Loader2, Mic, Zap } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { Label } from "@/components/ui/label";
import { Progress } from "@/components/ui/progress";
import { Switch } from "@/components/ui/switch";
import {
  ApplyAutoModelSelection,
  GetModels,
  SetModelSelectionMode,
  SwitchModel,
} from "@/lib/bindings/app";
import { currentDownloads, downloadSpeechModel, useDownloads } from "@/lib/model-downloads";
import type { ModelRecommendation } from "@/lib/models";
import { errorText } from "@/lib/settings";
import { saveSettings } from "@/lib/settings-record";

const SWITCHED = "Switched to model:";

// Offers the speech model recommended for the user's languages: switch to it (downloading it
// first when needed) or keep the current one. Closing it by its close button or the backdrop
// only closes it; `onComplete` runs after "Keep Current Model" and "Continue".
export function ModelRecommendationDialog({
  open,
  onOpenChange,
  recommendation,
  onComplete,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  recommendation: ModelRecommendation | null;
  onComplete: () => void;
}) {
  const [autoUpdate, setAutoUpdate] = useState(true);
  // A switch to a model already on disk, made here.
  const [switched, setSwitched] = useState(false);
  const [switchError, setSwitchError] = useState("");
  // A "Switch to Recommended" or "Keep Current Model" whose calls are still running.
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const model = recommendation?.modelName ?? "";
  // A download of the model, and the switch chosen with it, belong to the page: they go on
  // when the dialog is closed, and it shows them when it is open again.
  const downloads = useDownloads();
  const afterDownload = downloads.switches[model];
  // The switch that follows the download counts as its end.
  const percent = afterDownload?.state === "switching" ? 100 : downloads.speech[model];
  const downloading = model !== "" && percent !== undefined;
  const ready = switched || afterDownload?.state === "switched";
  const downloadError = downloads.speechErrors[model];
  const error = downloadError
    ? downloadError
    : afterDownload?.state === "failed"
      ? `Failed to switch to model: ${afterDownload.error}`
      : switchError;

  const switchTo = async (name: string) => {
    try {
      const reply = await SwitchModel(name);
      if (!reply.startsWith(SWITCHED)) throw new Error(reply);
      if (alive.current) setSwitched(true);
    } catch (err) {
      // The buttons come back: the model is on disk, so switching again only switches.
      console.error("Failed to switch to model:", err);
      if (alive.current) setSwitchError(`Failed to switch to model: ${errorText(err)}`);
    }
  };

  const switchToRecommended = async () => {
    if (!recommendation) return;
    setBusy(true);
    setSwitchError("");
    try {
      const mode = autoUpdate ? "auto" : "manual";
      await SetModelSelectionMode(mode);
      if (mode === "auto") await ApplyAutoModelSelection();
      const models = await GetModels();
      if (models.some((m) => m.name === model && m.isDownloaded)) {
        await switchTo(model);
      } else {
        // Switched to once downloaded, also when the dialog was closed meanwhile.
        await downloadSpeechModel(model, { switchWhenDone: true });
      }
    } catch (err) {
      console.error("Failed to switch to recommended model:", err);
      // A refused download shows as the download's failure.
      if (alive.current && !currentDownloads().speechErrors[model]) setSwitchError(`Failed to switch: ${errorText(err)}`);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const keepCurrent = async () => {
    setBusy(true);
    try {
      await SetModelSelectionMode("manual");
      // The model in use becomes the chosen one, rather than a model chosen before that is not
      // there (a recommended one whose download failed).
      const active = (await GetModels()).find((m) => m.isActive);
      if (active) await saveSettings({ activeWhisperModel: active.name });
    } catch (err) {
      // The question comes back at the next start; the user's choice is honoured now.
      console.error("Failed to keep current model:", err);
    }
    if (alive.current) setBusy(false);
    onComplete();
    onOpenChange(false);
  };

  const finish = () => {
    onComplete();
    onOpenChange(false);
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-w-[28rem]" data-testid="recommendation-dialog">
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2">
            <Zap className="size-5 text-blue-500" aria-hidden />
            We found a better model for you
          </DialogTitle>
          <DialogDescription>
            Based on your language preferences, we recommend a different transcription model for better accuracy.
          </DialogDescription>
        </DialogHeader>

        {recommendation && (
          <div className="flex gap-3 rounded-xl border border-blue-500/30 bg-blue-50 p-4 dark:bg-blue-950/30">
            <span className="flex size-9 shrink-0 items-center justify-center rounded-full bg-blue-500/15 text-blue-600 dark:text-blue-400">
              <Mic className="size-4" aria-hidden />
            </span>
            <div className="flex min-w-0 flex-col gap-1 text-sm">
              <div className="flex flex-wrap items-center gap-2">
                <span className="font-medium" data-testid="recommended-model">
                  {recommendation.modelName}
                </span>
                <span className="rounded-md bg-muted px-1.5 py-0.5 text-[11px] font-medium text-muted-foreground">
                  {recommendation.modelSize}
                </span>
              </div>
              <span className="text-xs text-muted-foreground">{recommendation.reasoning}</span>
            </div>
          </div>
        )}

        {error && !downloading && !ready && (
          <p role="alert" className="text-sm text-destructive" data-testid="recommendation-error">
            {error}
          </p>
        )}

        {downloading ? (
          <div className="flex flex-col gap-1.5" data-testid="recommendation-progress">
            <div className="flex items-center justify-between text-sm">
              <span>Downloading...</span>
              <span className="tabular-nums" data-testid="download-percent">
                {Math.round(percent ?? 0)}%
              </span>
            </div>
            <Progress value={percent ?? 0} className="h-1.5" aria-label="Downloading..." />
          </div>
        ) : ready ? (
          <div className="flex items-center gap-2 text-sm text-green-600 dark:text-green-500">
            <Check className="size-4" aria-hidden />
            Model ready to use
          </div>
        ) : (
          <div className="flex items-center justify-between gap-4">
            <Label htmlFor="auto-update-model" className="text-sm font-normal">
              Automatically update model when I change languages
            </Label>
            <Switch
              id="auto-update-model"
              checked={autoUpdate}
              onCheckedChange={setAutoUpdate}
              disabled={busy}
            />
          </div>
        )}

        <DialogFooter>
          {ready ? (
            <Button onClick={finish}>Continue</Button>
          ) : downloading ? (
            <Button disabled>
              <Loader2 className="animate-spin" />
              Downloading...
            </Button>
          ) : (
            <>
              <Button variant="outline" disabled={busy} onClick={() => void keepCurrent()}>
                Keep Current Model
              </Button>
              <Button disabled={busy} onClick={() => void switchToRecommended()}>
                Switch to Recommended
              </Button>
            </>
          )}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
