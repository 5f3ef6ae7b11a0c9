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
export function StepItem({
  className,
  children,
  ...rest
}: { className?: string; children: React.ReactNode; "data-testid"?: string }) {
  return (
    <motion.div variants={child} className={className} {...rest}>
      {children}
    </motion.div>
  );
}

// A step: a centred column whose parts enter one after another, with the progress dots at its
// foot on every step but the welcome. A step taller than the window scrolls, and its dots stay
// in view at the foot of the window meanwhile. `compact`: closer spacing, for a step with much
// to show. `anchored`: the column starts at the top rather than in the middle, so that what
// appears in it (a question under a field) grows it downwards and moves nothing above.
export function StepLayout({
  step,
  wide,
  compact,
  anchored,
  onBack,
  backDisabled,
  children,
}: {
  step: StepId;
  wide?: boolean;
  compact?: boolean;
  anchored?: boolean;
  onBack?: () => void;
  backDisabled?: boolean;
  children: React.ReactNode;
}) {
  return (
    <div
      className={cn(
        "flex min-h-full flex-col items-center px-6",
        anchored ? "justify-start" : "justify-center",
        compact ? "py-6" : "py-10",
      )}
    >
      <motion.div
        variants={column}
        initial="hidden"
        animate="shown"
        className={cn("flex w-full flex-col", compact ? "gap-4" : "gap-6", wide ? "max-w-4xl" : "max-w-lg")}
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
          <StepItem className="sticky bottom-0 flex justify-center gap-2 bg-background py-2" data-testid="progress-dots">
            {DOT_STEPS.map((s) => (
              <span
                key={s}
                data-testid="progress-dot"
                data-current={s === step}
                // The current step in the foreground colour; the others muted but visible
                // (about 2.5:1 against the page in the light theme, 3.7:1 in the dark).
                className={cn("size-2 rounded-full", s === step ? "bg-foreground" : "bg-gray-400 dark:bg-noxen-500")}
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
