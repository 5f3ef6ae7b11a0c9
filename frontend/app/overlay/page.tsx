"use client";

import { useCallback, useEffect, useRef, useState } from "react";
import { IntelligentRecorder } from "@/components/overlay/intelligent-recorder";
import { ResizeOverlay, StopTranscription } from "@/lib/bindings/app";
import { On } from "@/lib/bridge";
import { ResizeReporter, type ContextInfo, type OverlayState } from "@/lib/overlay";

type Payload = Record<string, unknown> | null;

const str = (v: unknown) => (typeof v === "string" ? v : "");

// The recording overlay: one pill that follows the core's dictation events and reports its
// size so the window fits around it.
export default function OverlayPage() {
  const [mounted, setMounted] = useState(false);
  const [state, setState] = useState<OverlayState>("recording");
  const [handsFree, setHandsFree] = useState(false);
  const [context, setContext] = useState<ContextInfo>({});
  const [message, setMessage] = useState("");
  const [detail, setDetail] = useState("");
  const wrapper = useRef<HTMLDivElement>(null);
  const handsFreeRef = useRef(false);
  handsFreeRef.current = handsFree;

  useEffect(() => {
    setMounted(true);
    console.info("velto: overlay page ready");
  }, []);

  useEffect(() => {
    if (!mounted) return;
    const offs = [
      On("overlay:show", (ev) => {
        const d = ev.data as Payload;
        setState((str(d?.state) || "recording") as OverlayState);
        setMessage(str(d?.message));
        setDetail(str(d?.detail));
        // A message leaves the context of the dictation it belongs to as it was.
        if (str(d?.state) === "message") {
          console.info(`velto: overlay message: ${[str(d?.message), str(d?.detail)].filter(Boolean).join(" / ")}`);
          return;
        }
        // So does the pill of a dictation whose text is on its way.
        if (str(d?.state) === "processing") return;
        setHandsFree(d?.handsFree === true);
        setContext({
          appName: str(d?.appName),
          category: str(d?.category),
          personality: str(d?.personality),
          isOverride: d?.isOverride === true,
        });
      }),
      On("overlay:hide", () => setState("hidden")),
      On("hands-free:start", () => setHandsFree(true)),
      On("hands-free:stop", () => setHandsFree(false)),
      On("polish:start", () => setState("polishing")),
      On("polish:complete", () => setState("hidden")),
      On("polish:error", () => setState("hidden")),
      On("override:changed", (ev) => {
        const p = str((ev.data as Payload)?.personality);
        if (p !== "") setContext((c) => ({ ...c, personality: p }));
        else setContext({});
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [mounted]);

  useEffect(() => {
    if (!mounted || !wrapper.current) return;
    const reporter = new ResizeReporter((w, h) => {
      ResizeOverlay(w, h).catch(() => {});
    });
    const observer = new ResizeObserver((entries) => {
      const box = entries[entries.length - 1].contentRect;
      reporter.observe(box.width, box.height);
    });
    observer.observe(wrapper.current);
    return () => {
      reporter.cancel();
      observer.disconnect();
    };
  }, [mounted]);

  const stop = useCallback(async () => {
    setState("polishing");
    try {
      await StopTranscription();
      if (handsFreeRef.current) setHandsFree(false);
    } catch (err) {
      console.error("Error stopping transcription:", err);
      setState("recording");
    }
  }, []);

  if (!mounted) return null;
  return (
    <div className="fixed inset-0 flex items-center justify-center border-0 bg-transparent outline-none">
      <div ref={wrapper} className="p-1" data-testid="pill-wrapper">
        <IntelligentRecorder
          state={state}
          onStop={stop}
          isHandsFree={handsFree}
          contextInfo={context}
          message={message}
          detail={detail}
        />
      </div>
    </div>
  );
}
