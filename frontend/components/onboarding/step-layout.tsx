"use client";

import { ChevronLeft, type LucideIcon } from "lucide-react";
import { motion } from "motion/react";
import * as React from "react";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import type { StepId } from "@/lib/onboarding";

const DOT_STEPS: StepId[] = ["permissions", "hotkey", "languages", "models", "complete"];

const column = {
  hidden: { opacity: 0 },
  shown: { opacity: 1, transition: { duration: 0.6, staggerChildren: 0.15 } },
};
const child = {
  hidden: { opacity: 0, y: 16 },
  shown: { opacity: 1, y: 0, transition: { duration: 0.6, ease: "easeOut" as const } },
};

// One part of a step that enters after the one before it.
export function StepItem({ className, children }: { className?: string; children: React.ReactNode }) {
  return (
    <motion.div variants={child} className={className}>
      {children}
    </motion.div>
  );
}

// A step: a centred column whose parts enter one after another, with the progress dots at its
// foot on every step but the welcome.
export function StepLayout({
  step,
  wide,
  onBack,
  backDisabled,
  children,
}: {
  step: StepId;
  wide?: boolean;
  onBack?: () => void;
  backDisabled?: boolean;
  children: React.ReactNode;
}) {
  return (
    <div className="flex min-h-full flex-col items-center justify-center px-6 py-10">
      <motion.div
        variants={column}
        initial="hidden"
        animate="shown"
        className={cn("flex w-full flex-col gap-6", wide ? "max-w-4xl" : "max-w-lg")}
      >
        {onBack && (
          <StepItem>
            <Button variant="ghost" size="sm" onClick={onBack} disabled={backDisabled}>
              <ChevronLeft />
              Back
            </Button>
          </StepItem>
        )}
        {children}
        {step !== "welcome" && (
          <StepItem className="flex justify-center gap-2 pt-2">
            {DOT_STEPS.map((s) => (
              <span
                key={s}
                data-testid="progress-dot"
                data-current={s === step}
                className={cn("size-2 rounded-full", s === step ? "bg-foreground" : "bg-muted")}
              />
            ))}
          </StepItem>
        )}
      </motion.div>
    </div>
  );
}

// The round icon above a step's title.
export function StepIcon({ icon: Icon }: { icon: LucideIcon }) {
  return (
    <StepItem className="flex justify-center">
      <div className="flex size-12 items-center justify-center rounded-full bg-muted">
        <Icon className="size-6" />
      </div>
    </StepItem>
  );
}

export function StepTitle({ children }: { children: React.ReactNode }) {
  return <h1 className="text-center text-3xl font-semibold tracking-tight">{children}</h1>;
}

export function StepText({ children }: { children: React.ReactNode }) {
  return <p className="text-center text-muted-foreground">{children}</p>;
}
