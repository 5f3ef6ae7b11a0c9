"use client";

import { Check, Sparkles } from "lucide-react";
import { motion } from "motion/react";
import { useEffect, useState } from "react";
import { Button } from "@/components/ui/button";
import { Card, CardContent } from "@/components/ui/card";
import { CheckHotkeyHealth, CompleteOnboarding, RestartApp } from "@/lib/bindings/app";
import { errorText } from "@/lib/settings";
import { StepItem, StepLayout, StepText, StepTitle } from "./step-layout";

const DONE_LINES = ["Velto can paste text anywhere", "Microphone access enabled", "Languages configured"];

export function CompleteStep({ onFinish }: { onFinish: () => void }) {
  const [needsRestart, setNeedsRestart] = useState(false);
  const [restartError, setRestartError] = useState("");

  useEffect(() => {
    CheckHotkeyHealth()
      .then((h) => setNeedsRestart(h.needsRestart === true))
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

  return (
    <StepLayout step="complete">
      <StepItem className="flex justify-center">
        <motion.div
          initial={{ scale: 0 }}
          animate={{ scale: 1 }}
          transition={{ duration: 0.5, delay: 0.2 }}
          className="flex size-16 items-center justify-center rounded-full bg-green-500 text-white"
        >
          <Check className="size-8" />
        </motion.div>
      </StepItem>
      <StepItem>
        <StepTitle>You&apos;re all set!</StepTitle>
      </StepItem>
      <StepItem>
        <StepText>Thanks for trusting us with your privacy. All processing happens locally on your device.</StepText>
      </StepItem>
      <StepItem>
        <Card>
          <CardContent className="flex flex-col gap-3">
            {DONE_LINES.map((line) => (
              <div key={line} className="flex items-center gap-3 text-sm">
                <Check className="size-4 text-green-500" />
                {line}
              </div>
            ))}
          </CardContent>
        </Card>
      </StepItem>
      {needsRestart ? (
        <StepItem className="flex flex-col gap-2">
          <p className="text-center text-sm text-amber-600 dark:text-amber-400">
            Velto needs a restart for its hotkeys to work.
          </p>
          <Button size="lg" className="w-full" onClick={() => void restart()}>
            Restart Velto
          </Button>
          <Button variant="ghost" onClick={onFinish}>
            Continue without restart
          </Button>
          {restartError && (
            <p role="alert" className="text-center text-sm text-red-600 dark:text-red-400" data-testid="restart-error">
              {restartError}
            </p>
          )}
        </StepItem>
      ) : (
        <StepItem>
          <Button size="lg" className="w-full" onClick={onFinish}>
            <Sparkles />
            Start Using Velto
          </Button>
        </StepItem>
      )}
    </StepLayout>
  );
}
