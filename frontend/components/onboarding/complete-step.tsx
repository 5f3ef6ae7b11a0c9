"use client";

import { AlertTriangle, Check, Sparkles } from "lucide-react";
import { motion } from "motion/react";
import { useEffect, useState } from "react";
import { Button } from "@/components/ui/button";
import { Card, CardContent } from "@/components/ui/card";
import { CheckHotkeyHealth, CompleteOnboarding, RestartApp, RetryHotkeyRegistration } from "@/lib/bindings/app";
import { type HotkeyRemedy, hotkeyRemedy } from "@/lib/hotkey-health";
import type { HotkeyHealthStatus, SpeechModelStatus } from "@/lib/models";
import { errorText } from "@/lib/settings";
import { MODEL_FILE_PATTERN, hasSpeechModel, useSpeechModelStatus } from "@/lib/speech-model";
import { StepItem, StepLayout, StepText, StepTitle } from "./step-layout";

const DONE_LINES = ["Velto can paste text anywhere", "Microphone access enabled", "Languages configured"];

// What is missing for dictation when no speech model is there, and where to get one.
function missingModelText(s: SpeechModelStatus): { line: string; text: string } {
  const where = "Download one in Settings \u2192 AI Models once you are online (the main window offers the recommended one)";
  const folder = s.modelsDir ? `, or put a model file named ${MODEL_FILE_PATTERN} in ${s.modelsDir}` : "";
  if (s.state === "failed") {
    return {
      line: "Speech model could not be loaded",
      text: `The speech model ${s.failedModel} could not be loaded: ${s.error}. Choose or download another in Settings \u2192 AI Models.`,
    };
  }
  if (s.state === "not-loaded") {
    return { line: "No speech model in use", text: "Choose a speech model in Settings \u2192 AI Models." };
  }
  return { line: "No speech model installed", text: `${where}${folder}.` };
}

// `onChangeShortcut`: back to the shortcut step, when another program holds a shortcut.
export function CompleteStep({ onFinish, onChangeShortcut }: { onFinish: () => void; onChangeShortcut: () => void }) {
  const [remedy, setRemedy] = useState<HotkeyRemedy | null>(null);
  const [canPaste, setCanPaste] = useState(true);
  const [retrying, setRetrying] = useState(false);
  const [restartError, setRestartError] = useState("");
  const speech = useSpeechModelStatus();

  const show = (h: HotkeyHealthStatus) => {
    setRemedy(hotkeyRemedy(h));
    setCanPaste(h.accessibilityGranted);
  };
  useEffect(() => {
    CheckHotkeyHealth()
      .then(show)
      .catch((err) => console.error("Failed to check hotkey health:", err));
  }, []);

  // The first run is marked complete before the restart, so that Velto comes back to the main
  // window and not to the welcome.
  const restart = async () => {
    setRestartError("");
    try {
      await CompleteOnboarding();
    } catch (err) {
      console.error("Failed to complete onboarding:", err);
      setRestartError(`Failed to complete setup: ${errorText(err)}`);
      return;
    }
    try {
      await RestartApp();
    } catch (err) {
      console.error("Failed to restart app:", err);
      setRestartError(`Failed to restart: ${errorText(err)}`);
    }
  };
  const retry = () => {
    setRetrying(true);
    RetryHotkeyRegistration()
      .then(show)
      .catch((err) => console.error("Failed to retry hotkey registration:", err))
      .finally(() => setRetrying(false));
  };
  // Only remedies that can work on this desktop are offered, and a restart only where it may help.
  const remedies = remedy !== null && (remedy.changeShortcut !== null || remedy.retry || remedy.restart);
  const lines = canPaste ? DONE_LINES : DONE_LINES.slice(1);
  // Until the core has said where the speech model stands, nothing claims that all is set.
  if (speech.status === null && !speech.failed) return <div className="min-h-full" data-testid="complete-waiting" />;
  const missing = speech.status !== null && !hasSpeechModel(speech.status) ? missingModelText(speech.status) : null;

  return (
    <StepLayout step="complete">
      <StepItem className="flex justify-center">
        <motion.div
          initial={{ scale: 0 }}
          animate={{ scale: 1 }}
          transition={{ duration: 0.5, delay: 0.2 }}
          className={`flex size-16 items-center justify-center rounded-full text-white ${missing ? "bg-amber-500" : "bg-green-500"}`}
        >
          {missing ? <AlertTriangle className="size-8" /> : <Check className="size-8" />}
        </motion.div>
      </StepItem>
      <StepItem>
        <StepTitle>{missing ? "Dictation needs a speech model" : "You're all set!"}</StepTitle>
      </StepItem>
      <StepItem>
        {missing ? (
          <div data-testid="missing-model">
            <StepText>{missing.text}</StepText>
          </div>
        ) : (
          <StepText>Thanks for trusting us with your privacy. All processing happens locally on your device.</StepText>
        )}
      </StepItem>
      <StepItem>
        <Card>
          <CardContent className="flex flex-col gap-3">
            {lines.map((line) => (
              <div key={line} className="flex items-center gap-3 text-sm">
                <Check className="size-4 text-green-500" />
                {line}
              </div>
            ))}
            {missing && (
              <div className="flex items-center gap-3 text-sm text-amber-700 dark:text-amber-400" data-testid="missing-model-line">
                <AlertTriangle className="size-4" />
                {missing.line}
              </div>
            )}
          </CardContent>
        </Card>
      </StepItem>
      {remedy && remedies ? (
        <StepItem className="flex flex-col gap-2">
          <p className="text-center text-sm font-medium text-amber-700 dark:text-amber-400">{remedy.heading}</p>
          <p className="text-center text-sm text-amber-600 dark:text-amber-400" data-testid="hotkey-problem">
            {retrying ? "Registering hotkeys..." : remedy.message}
          </p>
          {remedy.changeShortcut && (
            <Button size="lg" className="w-full" onClick={onChangeShortcut} disabled={retrying}>
              Change Shortcut
            </Button>
          )}
          {remedy.retry && (
            <Button size="lg" variant="outline" className="w-full" onClick={retry} disabled={retrying}>
              Retry
            </Button>
          )}
          {remedy.restart && (
            <Button size="lg" variant="outline" className="w-full" onClick={() => void restart()}>
              Restart Velto
            </Button>
          )}
          <Button variant="ghost" onClick={onFinish}>
            {remedy.restart ? "Continue without restart" : "Continue anyway"}
          </Button>
          {restartError && (
            <p role="alert" className="text-center text-sm text-red-600 dark:text-red-400" data-testid="restart-error">
              {restartError}
            </p>
          )}
        </StepItem>
      ) : (
        <StepItem className="flex flex-col gap-2">
          {remedy && (
            <p className="text-center text-sm text-amber-600 dark:text-amber-400" data-testid="hotkey-problem">
              {remedy.message}
            </p>
          )}
          <Button size="lg" className="w-full" onClick={onFinish}>
            <Sparkles />
            Start Using Velto
          </Button>
        </StepItem>
      )}
    </StepLayout>
  );
}
