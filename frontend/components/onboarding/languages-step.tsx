"use client";

import { Globe } from "lucide-react";
import { LanguageSelector } from "@/components/language-selector";
import { Button } from "@/components/ui/button";
import { Card, CardContent } from "@/components/ui/card";
import { StepIcon, StepItem, StepLayout, StepText, StepTitle } from "./step-layout";

export function LanguagesStep({ onBack, onNext }: { onBack: () => void; onNext: () => void }) {
  return (
    <StepLayout step="languages" onBack={onBack}>
      <StepIcon icon={Globe} />
      <StepItem>
        <StepTitle>
          Set the languages you
          <br />
          speak
        </StepTitle>
      </StepItem>
      <StepItem>
        <StepText>Select all the languages you want to use. We&apos;ll detect them automatically.</StepText>
      </StepItem>
      <StepItem>
        <Card>
          <CardContent>
            <LanguageSelector />
          </CardContent>
        </Card>
      </StepItem>
      <StepItem>
        <Button size="lg" className="w-full" onClick={onNext}>
          Continue
        </Button>
      </StepItem>
    </StepLayout>
  );
}
