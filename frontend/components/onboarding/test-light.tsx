"use client";

import { Check, Keyboard } from "lucide-react";
import { motion } from "motion/react";
import { useMemo } from "react";

export type LightState = "idle" | "waiting" | "pressed" | "success";

const spring = { type: "spring" as const, stiffness: 300, damping: 30, mass: 0.8 };

// A pill that shows how far the test of one shortcut has come.
export function ShortcutTestLight({ state, label }: { state: LightState; label: string }) {
  const width = state === "idle" ? 48 : state === "pressed" ? 80 : 64;
  const color =
    state === "success" ? "rgb(16, 185, 129)" : state === "pressed" ? "rgb(59, 130, 246)" : "rgba(0, 0, 0, 0.8)";
  const peaks = useMemo(() => Array.from({ length: 5 }, () => 16 + Math.random() * 8), []);
  return (
    <div className="flex flex-col items-center gap-2" data-testid={`light-${label}`} data-state={state}>
      <motion.div
        className="flex h-12 items-center justify-center overflow-hidden rounded-full text-white"
        initial={false}
        animate={{ width, backgroundColor: color }}
        transition={spring}
      >
        {state === "idle" && <Keyboard className="size-5" />}
        {state === "waiting" && (
          <div className="flex gap-1">
            {[0, 1, 2].map((i) => (
              <motion.span
                key={i}
                className="size-1.5 rounded-full bg-white"
                animate={{ opacity: [0.5, 1, 0.5] }}
                transition={{ duration: 1.5, repeat: Infinity, delay: i * 0.2 }}
              />
            ))}
          </div>
        )}
        {state === "pressed" && (
          <motion.div
            className="flex items-center gap-0.5"
            animate={{ scale: [1, 1.1, 1] }}
            transition={{ duration: 0.5, repeat: Infinity }}
          >
            {peaks.map((h, i) => (
              <motion.span
                key={i}
                className="w-1 rounded-full bg-white"
                animate={{ height: [8, h, 8] }}
                transition={{ duration: 0.4, repeat: Infinity, delay: i * 0.1 }}
              />
            ))}
          </motion.div>
        )}
        {state === "success" && (
          <motion.span
            initial={{ scale: 0 }}
            animate={{ scale: 1 }}
            transition={{ type: "spring", stiffness: 500, damping: 25 }}
          >
            <Check className="size-5" />
          </motion.span>
        )}
      </motion.div>
      <span className="text-xs text-muted-foreground">{label}</span>
    </div>
  );
}
