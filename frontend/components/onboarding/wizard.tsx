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
  // Which step is shown, for the log.
  useEffect(() => console.info(`velto: first run step ${step}`), [step]);
  return (
    <div className="fixed inset-0 flex flex-col bg-background text-foreground" data-testid={`step-${step}`}>
      <WindowBar />
      <div className="min-h-0 flex-1 overflow-y-auto">
        {step === "welcome" && <WelcomeStep onNext={() => setStep("permissions")} />}
        {step === "permissions" && (
          <PermissionsStep onBack={() => setStep("welcome")} onNext={() => setStep("hotkey")} />
        )}
        {step === "hotkey" && <HotkeyStep onBack={() => setStep("permissions")} onNext={() => setStep("languages")} />}
        {step === "languages" && (
          <LanguagesStep onBack={() => setStep("hotkey")} onNext={() => setStep("models")} />
        )}
        {step === "models" && <ModelsStep onBack={() => setStep("languages")} onNext={() => setStep("complete")} />}
        {step === "complete" && <CompleteStep onFinish={onComplete} onChangeShortcut={() => setStep("hotkey")} />}
      </div>
    </div>
  );
}
