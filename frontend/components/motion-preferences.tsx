"use client";

import { MotionConfig, useReducedMotion } from "motion/react";

// Animations follow the desktop's reduced-motion preference: with it set, movement is dropped
// and every entrance shows its final state at once.
export function MotionPreferences({ children }: { children: React.ReactNode }) {
  const reduce = useReducedMotion() ?? false;
  return (
    <MotionConfig reducedMotion="user" skipAnimations={reduce}>
      {children}
    </MotionConfig>
  );
}
