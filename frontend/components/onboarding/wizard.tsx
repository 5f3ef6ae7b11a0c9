"use client";

import { useEffect, useState } from "react";
import { WindowBar } from "@/components/window-chrome";
import type { StepId } from "@/lib/onboarding";
import { CompleteStep } from "./complete-step";
import { HotkeyStep } from "./hotkey-step";
import { LanguagesStep } from "./languages-step";
import { ModelsStep } from "./models-step";
import { PermissionsStep } from "./permissions-step";
import { WelcomeStep } from "./welcome-step";

// The first run: six steps from a welcome to a working dictation. Each step's state starts
// afresh when it is entered.
export function OnboardingWizard({ onComplete }: { onComplete: () => void }) {
  const [step, setStep] = useState<StepId>("welcome");
  // Whether the step was reached by "Back": a step that moves on by itself then waits for the
  // user, or going back could never pass it.
  const [back, setBack] = useState(false);
  const go = (next: StepId, backwards = false) => {
    setBack(backwards);
    setStep(next);
  };
  // Which step is shown, for the log.
  useEffect(() => console.info(`velto: first run step ${step}`), [step]);
  return (
    <div className="fixed inset-0 flex flex-col bg-background text-foreground" data-testid={`step-${step}`}>
      <WindowBar />
      {/* A step taller than the window scrolls here, its bar clear of the rounded corners. */}
      <div className="corner-scroller min-h-0 flex-1 overflow-y-auto" data-testid="step-scroller">
        {step === "welcome" && <WelcomeStep onNext={() => go("permissions")} />}
        {step === "permissions" && (
          <PermissionsStep autoAdvance={!back} onBack={() => go("welcome", true)} onNext={() => go("hotkey")} />
        )}
        {step === "hotkey" && <HotkeyStep onBack={() => go("permissions", true)} onNext={() => go("languages")} />}
        {step === "languages" && <LanguagesStep onBack={() => go("hotkey", true)} onNext={() => go("models")} />}
        {step === "models" && <ModelsStep onBack={() => go("languages", true)} onNext={() => go("complete")} />}
        {step === "complete" && <CompleteStep onFinish={onComplete} onChangeShortcut={() => go("hotkey", true)} />}
      </div>
    </div>
  );
}
