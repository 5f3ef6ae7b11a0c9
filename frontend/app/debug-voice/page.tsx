"use client";

import { useEffect, useState } from "react";
import { IntelligentRecorder } from "@/components/overlay/intelligent-recorder";
import { LiveWaveform } from "@/components/overlay/live-waveform";
import { Button } from "@/components/ui/button";
import type { OverlayState } from "@/lib/overlay";

const STATES: OverlayState[] = ["recording", "polishing", "complete", "hidden"];

// A visual check of the overlay pill on a checkered background, with a simulated voice; it
// opens in no window and calls no operation.
export default function DebugVoicePage() {
  const [state, setState] = useState<OverlayState>("recording");
  const [level, setLevel] = useState(0);
  const [withContext, setWithContext] = useState(true);

  useEffect(() => {
    const t = setInterval(() => setLevel(Math.abs(Math.sin(Date.now() / 300)) * 0.4 * Math.random()), 50);
    return () => clearInterval(t);
  }, []);

  return (
    <div
      className="flex h-full min-h-screen flex-col items-center justify-center gap-8 p-8"
      style={{
        backgroundColor: "#ddd",
        backgroundImage:
          "linear-gradient(45deg, #bbb 25%, transparent 25%, transparent 75%, #bbb 75%), linear-gradient(45deg, #bbb 25%, transparent 25%, transparent 75%, #bbb 75%)",
        backgroundSize: "20px 20px",
        backgroundPosition: "0 0, 10px 10px",
      }}
    >
      <h1 className="text-xl font-semibold text-black">Voice Input Debug</h1>
      <IntelligentRecorder
        state={state}
        onStop={() => setState("polishing")}
        isHandsFree={false}
        contextInfo={withContext ? { category: "email", personality: "formal" } : {}}
      />
      <div className="h-8 w-[120px] rounded-full bg-black px-3">
        <LiveWaveform active audioLevel={level} barWidth={1.5} barGap={1.5} height="100%" sensitivity={8} />
      </div>
      <div className="flex flex-wrap justify-center gap-2">
        {STATES.map((s) => (
          <Button key={s} size="sm" variant={s === state ? "secondary" : "outline"} onClick={() => setState(s)}>
            {s}
          </Button>
        ))}
        <Button size="sm" variant="outline" onClick={() => setWithContext((c) => !c)}>
          {withContext ? "Without context" : "With context"}
        </Button>
      </div>
    </div>
  );
}
