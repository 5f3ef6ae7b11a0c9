"use client";

import { ArrowRight } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Card, CardContent } from "@/components/ui/card";
import { StepItem, StepLayout, StepText, StepTitle } from "./step-layout";

export function WelcomeStep({ onNext }: { onNext: () => void }) {
  return (
    <StepLayout step="welcome">
      <StepItem className="flex justify-center">
        <img src="/images/logo.png" alt="Velto" width={96} height={96} className="size-24 rounded-3xl shadow-lg" />
      </StepItem>
      <StepItem>
        <StepTitle>Welcome to Velto</StepTitle>
      </StepItem>
      <StepItem>
        <StepText>
          Your voice, instantly transformed into
          <br />
          polished, professional text.
        </StepText>
      </StepItem>
      <StepItem>
        <Card>
          <CardContent className="text-center text-sm">
            To work its magic, Velto needs a few permissions. We&apos;ll guide you through each one step by step.
          </CardContent>
        </Card>
      </StepItem>
      <StepItem>
        <Button size="lg" className="w-full" onClick={onNext} autoFocus>
          Get Started
          <ArrowRight />
        </Button>
      </StepItem>
      <StepItem>
        <p className="text-center text-xs text-muted-foreground">
          All processing happens locally on your device.
          <br />
          Your audio never leaves your computer.
        </p>
      </StepItem>
    </StepLayout>
  );
}
