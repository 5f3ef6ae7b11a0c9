"use client";

import { Keyboard, TriangleAlert, X } from "lucide-react";
import type { ReactNode } from "react";
import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { GetPermissionsState, StartHotkeyRecording, StopHotkeyRecording } from "@/lib/bindings/app";
import { On } from "@/lib/bridge";
import { displayHotkey } from "@/lib/onboarding";
import { errorText } from "@/lib/settings";
import { cn } from "@/lib/utils";

// How long a recording waits for the first key: time to think of a combination.
export const NO_EVENT_TIMEOUT_MS = 15000;
export const NO_KEYS_HEARD = "No keys were heard. Click the field, then press your shortcut.";
const XINPUT2_HINT = "Check that this X display offers the XInput2 extension to Velto";

// After a recording that heard nothing: the hint about the display only when it lacks the
// extension the recorder listens through.
function logNoKeys() {
  console.warn(`No keys were heard within ${NO_EVENT_TIMEOUT_MS / 1000} s; the recording stopped`);
  GetPermissionsState()
    .then((s) => {
      if (s.accessibilityProblem?.includes("XInput2")) console.warn(XINPUT2_HINT);
    })
    .catch((err) => console.error("Failed to get permissions state:", err));
}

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
  // Why the last recording ended without a combination; cleared when the next one starts.
  const [notice, setNotice] = useState("");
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
    // The keys belong to the recorder while it listens: none of them may act on the page. A
    // Space let go over the focused field would press it, which ends the recording.
    const swallow = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener("keydown", swallow, true);
    window.addEventListener("keyup", swallow, true);
    window.addEventListener("keypress", swallow, true);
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
          logNoKeys();
          setNotice(NO_KEYS_HEARD);
          stop();
        }, NO_EVENT_TIMEOUT_MS);
      },
      (err) => {
        if (ended) return;
        // Nothing will be heard: the field goes back rather than pulse for ever, and says why.
        console.error("Failed to start native recording:", err);
        if (errorText(err).includes("XInput2")) console.warn(XINPUT2_HINT);
        setNotice(`Velto cannot listen for keys: ${errorText(err)}`);
        stop();
      },
    );
    return () => {
      ended = true;
      window.removeEventListener("keydown", swallow, true);
      window.removeEventListener("keyup", swallow, true);
      window.removeEventListener("keypress", swallow, true);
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
      setNotice("");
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
      {notice && !recording && (
        <p role="status" className="text-xs text-amber-700 dark:text-amber-400" data-testid="recorder-notice">
          {notice}
        </p>
      )}
    </div>
  );
}

// The core's warning about a combination other programs use, with what keeping it costs; below
// it, `children` (a choice, where the shortcut is saved at once).
export function ShortcutWarning({
  warning,
  hotkey,
  testId,
  children,
}: {
  warning: string;
  hotkey: string;
  testId?: string;
  children?: ReactNode;
}) {
  return (
    <div
      role="alert"
      data-testid={testId}
      className="flex flex-col gap-1 rounded-lg border border-amber-300 bg-amber-50 p-3 text-amber-800 dark:border-amber-700 dark:bg-amber-950/40 dark:text-amber-300"
    >
      <p className="flex items-center gap-2 text-sm font-medium">
        <TriangleAlert className="size-4 shrink-0" />
        {warning}
      </p>
      <p className="text-xs">
        While Velto runs, {displayHotkey(hotkey)} is Velto&apos;s: other programs no longer receive it.
      </p>
      {children}
    </div>
  );
}
