"use client";

import { Keyboard, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { StartHotkeyRecording, StopHotkeyRecording } from "@/lib/bindings/app";
import { On } from "@/lib/bridge";
import { displayHotkey } from "@/lib/onboarding";
import { cn } from "@/lib/utils";

const NO_EVENT_TIMEOUT_MS = 5000;

interface RecordedKeyEvent {
  hotkeyString?: string;
  isComplete?: boolean;
}

// One field records at a time, since the core has one key recorder: a field that starts
// recording stops the one that records, and starts the recorder once that one has let go of it.
let stopRecordingField: (() => void) | null = null;
let recorderReleased: Promise<unknown> = Promise.resolve();

// A field that records a key combination through the core's key recorder.
export function HotkeyRecorder({
  value,
  onChange,
  label,
  placeholder = "Press hotkey...",
  className,
  disabled,
  id,
  name,
}: {
  value: string;
  onChange: (hotkey: string) => void;
  label?: string;
  placeholder?: string;
  className?: string;
  disabled?: boolean;
  id?: string;
  // The field's name for assistive technology when no label is drawn above it.
  name?: string;
}) {
  const [recording, setRecording] = useState(false);
  const [live, setLive] = useState("");
  // Whether this recording hears the recorder's events yet.
  const [listening, setListening] = useState(false);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  useEffect(() => {
    if (!recording) return;
    let ended = false;
    let off: (() => void) | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const stop = () => {
      setRecording(false);
      setLive("");
    };
    stopRecordingField = stop;
    recorderReleased
      .then(() => {
        if (ended) throw new Error("superseded");
        return StartHotkeyRecording();
      })
      .then(
      () => {
        if (ended) return;
        let sawEvent = false;
        off = On("hotkey:recording:event", (ev) => {
          sawEvent = true;
          if (timer) clearTimeout(timer);
          timer = null;
          const datum = (Array.isArray(ev.data) ? ev.data[0] : ev.data) as RecordedKeyEvent | null;
          const text = typeof datum?.hotkeyString === "string" ? datum.hotkeyString : "";
          if (text === "") return;
          setLive(text);
          if (datum?.isComplete === true) {
            onChangeRef.current(text);
            stop();
          }
        });
        setListening(true);
        timer = setTimeout(() => {
          if (sawEvent) return;
          console.warn("No hotkey events received within timeout - recording may have failed");
          console.warn("Check that this X display offers the XInput2 extension to Velto");
          stop();
        }, NO_EVENT_TIMEOUT_MS);
      },
      (err) => {
        if (ended) return;
        // Nothing will be heard: the field goes back rather than pulse for ever.
        console.error("Failed to start native recording:", err);
        stop();
      },
    );
    return () => {
      ended = true;
      if (stopRecordingField === stop) stopRecordingField = null;
      setListening(false);
      off?.();
      if (timer) clearTimeout(timer);
      recorderReleased = StopHotkeyRecording().catch((err) => console.error("Failed to stop native recording:", err));
    };
  }, [recording]);

  const shown = recording ? displayHotkey(live) || "Recording..." : value ? displayHotkey(value) : placeholder;

  const click = () => {
    if (disabled) return;
    if (recording) {
      setRecording(false);
      setLive("");
    } else {
      stopRecordingField?.();
      setRecording(true);
    }
  };

  return (
    <div className={cn("flex flex-col gap-1.5", className)}>
      {label && (
        <label htmlFor={id} className="text-sm font-medium">
          {label}
        </label>
      )}
      <div className="flex items-center gap-2">
        <Button
          id={id}
          type="button"
          variant="outline"
          onClick={click}
          disabled={disabled}
          aria-label={name ? `${name}: ${shown}` : undefined}
          data-recording={recording}
          data-listening={listening}
          className={cn(
            "h-10 flex-1 justify-start rounded-lg font-mono",
            recording && "animate-pulse border-red-500 bg-red-500/10 text-red-600 dark:text-red-400",
          )}
        >
          <Keyboard />
          {recording ? (
            displayHotkey(live) || "Recording..."
          ) : value ? (
            displayHotkey(value)
          ) : (
            <span className="text-muted-foreground">{placeholder}</span>
          )}
        </Button>
        {value && !disabled && !recording && (
          <Button
            type="button"
            variant="ghost"
            size="icon"
            className="size-8"
            title="Clear hotkey"
            aria-label="Clear hotkey"
            onClick={() => onChange("")}
          >
            <X />
          </Button>
        )}
      </div>
    </div>
  );
}
