"use client";

import { motion } from "motion/react";

// Text with a highlight sweeping across it.
export function ShimmeringText({
  text,
  duration = 2,
  delay = 0,
  repeat = true,
  repeatDelay = 0.5,
  spread = 2,
  color = "var(--muted-foreground)",
  shimmerColor = "var(--foreground)",
  className,
}: {
  text: string;
  duration?: number;
  delay?: number;
  repeat?: boolean;
  repeatDelay?: number;
  spread?: number;
  color?: string;
  shimmerColor?: string;
  className?: string;
}) {
  const width = text.length * spread;
  return (
    <motion.span
      className={className}
      initial={{ opacity: 0, backgroundPosition: "100% center" }}
      animate={{ opacity: 1, backgroundPosition: "0% center" }}
      transition={{
        opacity: { duration: 0.3, delay },
        backgroundPosition: {
          duration,
          delay,
          ease: "linear",
          repeat: repeat ? Infinity : 0,
          repeatDelay,
        },
      }}
      style={{
        display: "inline-block",
        color: "transparent",
        backgroundImage: `linear-gradient(90deg, transparent calc(50% - ${width}px), ${shimmerColor} 50%, transparent calc(50% + ${width}px)), linear-gradient(${color}, ${color})`,
        backgroundSize: "250% 100%, auto",
        backgroundRepeat: "no-repeat, padding-box",
        backgroundClip: "text",
        WebkitBackgroundClip: "text",
      }}
    >
      {text}
    </motion.span>
  );
}
