"use client";

import { useEffect, useRef } from "react";
import { approach, drawnHeight, levelBarTarget, processingBarHeight } from "@/lib/overlay";
import { cn } from "@/lib/utils";

export interface LiveWaveformProps {
  active?: boolean;
  processing?: boolean;
  audioLevel?: number;
  barWidth?: number;
  barHeight?: number;
  barGap?: number;
  barRadius?: number;
  barColor?: string;
  fadeEdges?: boolean;
  fadeWidth?: number;
  height?: number | string;
  sensitivity?: number;
  mode?: "static";
  className?: string;
}

function roundedBar(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, radius: number) {
  const r = w < 2 * radius || h < 2 * radius ? Math.min(w / 2, h / 2) : radius;
  ctx.beginPath();
  ctx.roundRect(x, y, w, h, r);
  ctx.fill();
}

// Bars on a canvas: driven by the audio level, pulsing while processing, flat otherwise.
export function LiveWaveform({
  active = false,
  processing = false,
  audioLevel,
  barWidth = 3,
  barHeight = 4,
  barGap = 1,
  barRadius = 1.5,
  barColor = "#ffffff",
  fadeEdges = true,
  fadeWidth = 24,
  height = 64,
  sensitivity = 1,
  mode = "static",
  className,
}: LiveWaveformProps) {
  const containerRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const levelRef = useRef(audioLevel);
  levelRef.current = audioLevel;
  const bars = useRef<number[]>([]);
  const phase = useRef(0);
  // Draws the current frame again (after the canvas was resized, which clears it).
  const redraw = useRef<() => void>(() => {});

  // The canvas's pixels follow its container's size and the device pixel ratio.
  useEffect(() => {
    const container = containerRef.current;
    const canvas = canvasRef.current;
    if (!container || !canvas) return;
    const fit = () => {
      const rect = container.getBoundingClientRect();
      if (rect.width <= 0 || rect.height <= 0) return;
      const dpr = window.devicePixelRatio || 1;
      canvas.width = Math.round(rect.width * dpr);
      canvas.height = Math.round(rect.height * dpr);
      canvas.style.width = `${rect.width}px`;
      canvas.style.height = `${rect.height}px`;
      canvas.getContext("2d")?.setTransform(dpr, 0, 0, dpr, 0, 0);
      redraw.current();
    };
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(container);
    window.addEventListener("resize", fit);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", fit);
    };
  }, []);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    let frame = 0;
    let last = 0;
    // The pill is drawn by the processor, beside a recognition that wants every processor: the
    // bars move at 30 frames a second while recording, 20 while processing, and flat bars are
    // drawn once. Their motion follows the time, not the frames.
    const animating = active || processing;
    const interval = active ? 33 : 50;
    const draw = (now: number) => {
      const frames = last > 0 ? Math.min(now - last, 200) / (1000 / 60) : 1;
      last = now;
      const ctx = canvas.getContext("2d");
      const dpr = window.devicePixelRatio || 1;
      const W = canvas.width / dpr;
      const H = canvas.height / dpr;
      const step = barWidth + barGap;
      if (!ctx || W <= 0 || H <= 0) return;
      ctx.clearRect(0, 0, W, H);
      ctx.fillStyle = barColor;
      const count = Math.floor(W / step);
      const level = levelRef.current;
      if (active && typeof level === "number") {
        if (bars.current.length !== count) bars.current = new Array(count).fill(0);
        phase.current += 0.2 * frames;
        for (let r = 0; r < count; r++) {
          const target = levelBarTarget(r, count, phase.current, level, sensitivity, barHeight, H);
          // The bars ease towards their targets as they would at 60 frames a second.
          for (let k = 0; k < Math.min(4, Math.max(1, Math.round(frames))); k++) {
            bars.current[r] = approach(bars.current[r], target);
          }
          const h = drawnHeight(bars.current[r], barHeight, H);
          if (mode === "static") roundedBar(ctx, r * step, (H - h) / 2, barWidth, h, barRadius);
        }
      } else if (processing) {
        phase.current += 0.05 * frames;
        const alpha = 0.5 + 0.5 * Math.abs(Math.sin(0.5 * phase.current));
        for (let t = 0; t < count; t++) {
          const h = processingBarHeight(t, phase.current, barHeight, H);
          ctx.globalAlpha = alpha;
          roundedBar(ctx, t * step, (H - h) / 2, barWidth, h, barRadius);
          ctx.globalAlpha = 1;
        }
      } else {
        for (let t = 0; t < count; t++) roundedBar(ctx, t * step, (H - barHeight) / 2, barWidth, barHeight, barRadius);
      }
    };
    const loop = (now: number) => {
      frame = requestAnimationFrame(loop);
      if (last === 0 || now - last >= interval) draw(now);
    };
    redraw.current = () => draw(performance.now());
    frame = requestAnimationFrame(animating ? loop : draw);
    return () => {
      cancelAnimationFrame(frame);
      redraw.current = () => {};
    };
  }, [active, processing, barWidth, barHeight, barGap, barRadius, barColor, height, mode, sensitivity]);

  const mask = `linear-gradient(to right, transparent, black ${fadeWidth}px, black calc(100% - ${fadeWidth}px), transparent)`;
  return (
    <div
      ref={containerRef}
      className={cn("relative w-full overflow-hidden rounded-full", className)}
      style={{ height }}
    >
      <canvas
        ref={canvasRef}
        data-testid="waveform"
        className="waveform-canvas block"
        style={fadeEdges ? { maskImage: mask, WebkitMaskImage: mask } : undefined}
      />
      <style jsx>{`
        .waveform-canvas {
          position: absolute;
          inset: 0;
        }
      `}</style>
    </div>
  );
}
