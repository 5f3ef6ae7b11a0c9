"use client";

import { AnimatePresence, motion } from "motion/react";
import { useEffect, useState } from "react";
import { On } from "@/lib/bridge";
import {
  PILL_HEIGHT,
  isRecording,
  pillLabel,
  pillWidth,
  smoothLevel,
  type ContextInfo,
  type OverlayState,
} from "@/lib/overlay";
import { LiveWaveform } from "./live-waveform";
import { ShimmeringText } from "./shimmering-text";

const spring = { type: "spring" as const, stiffness: 300, damping: 30, mass: 0.8 };
const fade = { initial: { opacity: 0 }, animate: { opacity: 1 }, exit: { opacity: 0 } };

// The black pill: the context and a live waveform while recording, the processing waveform
// while the text is on its way after the release ("Manifesting..." over it while the text is
// polished), the core's message when it sends one (with a second line, `detail`), empty
// otherwise. A click while recording stops the dictation.
export function IntelligentRecorder({
  state,
  onStop,
  isHandsFree,
  contextInfo,
  message = "",
  detail = "",
}: {
  state: OverlayState;
  onStop: () => void;
  isHandsFree: boolean;
  contextInfo: ContextInfo;
  message?: string;
  detail?: string;
}) {
  const recording = isRecording(state);
  const [level, setLevel] = useState(0);

  useEffect(() => {
    if (!recording) return;
    const off = On("audio:level", (ev) => {
      const l = (ev.data as { level?: unknown } | null)?.level;
      if (typeof l === "number") setLevel((prev) => smoothLevel(prev, l));
    });
    return () => {
      off();
      setLevel(0);
    };
  }, [recording]);

  const label = pillLabel(contextInfo);
  const width = pillWidth(state, label, detail);
  return (
    <motion.button
      type="button"
      aria-label={
        recording ? "Stop recording" : state === "message" && message ? [message, detail].filter(Boolean).join(". ") : "Velto"
      }
      data-testid="pill"
      data-state={state}
      data-hands-free={isHandsFree}
      className="relative flex items-center justify-center overflow-hidden rounded-full border-0 bg-black text-white outline-none"
      initial={false}
      animate={{ width, height: PILL_HEIGHT }}
      transition={spring}
      whileTap={{ scale: 0.95 }}
      onClick={() => {
        if (recording) onStop();
      }}
    >
      <AnimatePresence mode="popLayout" initial={false}>
        {recording && (
          <motion.div key="recording" {...fade} className="group relative flex h-full w-full items-center gap-2 px-3">
            {label && (
              <span
                className="shrink-0 text-[9px] font-medium whitespace-nowrap text-white/60"
                data-testid="pill-label"
              >
                {label}
              </span>
            )}
            <div className="h-full min-w-0 flex-1">
              <LiveWaveform
                active
                audioLevel={level}
                mode="static"
                barWidth={1.5}
                barGap={1.5}
                barColor="#ffffff"
                height="100%"
                sensitivity={8}
              />
            </div>
            <div className="absolute inset-0 flex items-center justify-center bg-black/10 opacity-0 backdrop-blur-[1px] transition-opacity group-hover:opacity-100">
              <span className="size-4 rounded-[3px] bg-white" />
            </div>
          </motion.div>
        )}
        {state === "message" && (
          <motion.div
            key="message"
            {...fade}
            role="status"
            className="flex h-full w-full flex-col items-center justify-center px-3 leading-[13px]"
          >
            <span className="text-[11px] font-medium whitespace-nowrap text-white/90" data-testid="pill-message">
              {message}
            </span>
            {/* Large and bright enough to read on the black pill, its words clearly apart. */}
            {detail && (
              <span
                className="text-[10px] whitespace-nowrap text-white/80 [word-spacing:0.15em]"
                data-testid="pill-detail"
              >
                {detail}
              </span>
            )}
          </motion.div>
        )}
        {state === "processing" && (
          <motion.div
            key="processing"
            {...fade}
            className="relative flex h-full w-full items-center justify-center px-3"
            data-testid="pill-processing"
          >
            <LiveWaveform processing barWidth={1.5} barGap={1.5} barColor="#ffffff" height="100%" />
          </motion.div>
        )}
        {state === "polishing" && (
          <motion.div key="polishing" {...fade} className="relative flex h-full w-full items-center justify-center">
            <div className="absolute inset-0 opacity-30">
              <LiveWaveform processing barWidth={1.5} barGap={1.5} barColor="#ffffff" height="100%" />
            </div>
            <ShimmeringText
              text="Manifesting..."
              className="relative font-sans text-[10px] font-medium tracking-wider"
              color="rgba(255, 255, 255, 0.5)"
              shimmerColor="#ffffff"
              duration={2.5}
            />
          </motion.div>
        )}
      </AnimatePresence>
    </motion.button>
  );
}
