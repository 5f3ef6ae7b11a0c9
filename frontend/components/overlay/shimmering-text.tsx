"use client";

import { motion, useInView } from "motion/react";
import { useRef } from "react";

// Text with a highlight sweeping across it; by default the sweep starts once the text is on screen.
export function ShimmeringText({
  text,
  duration = 2,
  delay = 0,
  repeat = true,
  repeatDelay = 0.5,
  spread = 2,
  color = "var(--muted-foreground)",
  shimmerColor = "var(--foreground)",
  startOnView = true,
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
  startOnView?: boolean;
  className?: string;
}) {
  const ref = useRef<HTMLSpanElement>(null);
  const inView = useInView(ref, { once: true });
  const started = !startOnView || inView;
  const width = text.length * spread;
  return (
    <motion.span
      ref={ref}
      className={className}
      data-started={started}
      initial={{ opacity: 0, backgroundPosition: "100% center" }}
      animate={started ? { opacity: 1, backgroundPosition: "0% center" } : undefined}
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
