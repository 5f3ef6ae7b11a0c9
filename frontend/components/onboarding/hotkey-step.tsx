"use client";

import { CheckCircle2, Keyboard } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { HotkeyRecorder, ShortcutWarning } from "@/components/hotkey-recorder";
import { Button } from "@/components/ui/button";
import { Card, CardContent } from "@/components/ui/card";
import {
  GetSettings,
  PauseHotkeys,
  ResumeHotkeys,
  StartHotkeyTest,
  StopHotkeyTest,
  ValidateHotkeyDetailed,
} from "@/lib/bindings/app";
import { On } from "@/lib/bridge";
import { DEFAULT_HANDS_FREE_HOTKEY, DEFAULT_HOTKEY, displayHotkey, sameShortcuts } from "@/lib/onboarding";
import { errorText } from "@/lib/settings";
import { saveSettings } from "@/lib/settings-record";
import { cn } from "@/lib/utils";
import { StepItem, StepLayout } from "./step-layout";
import { ShortcutTestLight, type LightState } from "./test-light";

// The checks of one shortcut: `error` ("Please set a hotkey" when empty, else the core's reason
// to refuse it) keeps the step from saving; `warning` (the core's note on a combination other
// programs use) is shown before the shortcuts are saved, and the shortcut is kept only when the
// user chooses to, as in Settings.
function useValidation(hotkey: string): { error: string; warning: string; checked: boolean } {
  // The answer for the shortcut `of`: until the one shown is checked, it has no answer.
  const [check, setCheck] = useState({ of: "", error: "Please set a hotkey", warning: "" });
  useEffect(() => {
    if (hotkey === "") {
      setCheck({ of: "", error: "Please set a hotkey", warning: "" });
      return;
    }
    let current = true;
    ValidateHotkeyDetailed(hotkey)
      .then((r) => {
        if (!current) return;
        setCheck(
          r.valid
            ? { of: hotkey, error: "", warning: r.warning }
            : { of: hotkey, error: r.error || "This shortcut cannot be used", warning: "" },
        );
      })
      .catch((err) => {
        console.error("Validation error:", err);
        if (current) setCheck((c) => ({ ...c, of: hotkey }));
      });
    return () => {
      current = false;
    };
  }, [hotkey]);
  const checked = check.of === hotkey;
  return { error: checked ? check.error : "", warning: checked ? check.warning : "", checked };
}

export function HotkeyStep({ onBack, onNext }: { onBack: () => void; onNext: () => void }) {
  const [hold, setHold] = useState(DEFAULT_HOTKEY);
  const [handsFree, setHandsFree] = useState(DEFAULT_HANDS_FREE_HOTKEY);
  const [testError, setTestError] = useState("");
  const [saveError, setSaveError] = useState("");
  const [testing, setTesting] = useState(false);
  const [holdTested, setHoldTested] = useState(false);
  const [handsFreeTested, setHandsFreeTested] = useState(false);
  const [holdLight, setHoldLight] = useState<LightState>("idle");
  const [handsFreeLight, setHandsFreeLight] = useState<LightState>("idle");
  // The combinations with a warning that the user chose to use anyway (the saved ones count as
  // chosen), and what each field held before its last change, for "Cancel".
  const [accepted, setAccepted] = useState<{ hold: string | null; handsFree: string | null }>({
    hold: null,
    handsFree: null,
  });
  const previous = useRef({ hold: DEFAULT_HOTKEY, handsFree: DEFAULT_HANDS_FREE_HOTKEY });
  const testingRef = useRef(false);
  testingRef.current = testing;

  const holdCheck = useValidation(hold);
  const handsFreeCheck = useValidation(handsFree);
  const holdMessage = holdCheck.error;
  const handsFreeMessage = handsFreeCheck.error;
  // A warning waits for the user's answer before the shortcut can be tested or saved.
  const holdPending = holdCheck.warning !== "" && accepted.hold !== hold;
  const handsFreePending = handsFreeCheck.warning !== "" && accepted.handsFree !== handsFree;
  const sameMessage = sameShortcuts(hold, handsFree) ? "Both shortcuts cannot be the same" : "";
  const anyMessage =
    holdMessage !== "" ||
    handsFreeMessage !== "" ||
    sameMessage !== "" ||
    holdPending ||
    handsFreePending ||
    !holdCheck.checked ||
    !handsFreeCheck.checked;
  const bothSet = hold !== "" && handsFree !== "";
  const bothTested = holdTested && handsFreeTested;

  // The global hotkeys rest while shortcuts are typed here.
  useEffect(() => {
    PauseHotkeys().catch((err) => console.error("Failed to pause hotkeys:", err));
    GetSettings()
      .then((s) => {
        if (s.hotkey) setHold(s.hotkey);
        if (s.handsFreeHotkey) setHandsFree(s.handsFreeHotkey);
        setAccepted({ hold: s.hotkey || null, handsFree: s.handsFreeHotkey || null });
      })
      .catch((err) => console.error("Failed to load settings:", err));
    return () => {
      ResumeHotkeys().catch((err) => console.error("Failed to resume hotkeys:", err));
      StopHotkeyTest().catch((err) => console.error("Failed to stop test:", err));
    };
  }, []);

  // The test's events.
  useEffect(() => {
    let holdTimer: ReturnType<typeof setTimeout> | null = null;
    const later = () => (testingRef.current ? "waiting" : "idle");
    const offs = [
      On("hotkey:test:pressed", () => setHoldLight("pressed")),
      On("hotkey:test:released", () => {
        setHoldLight("success");
        setHoldTested(true);
        if (holdTimer) clearTimeout(holdTimer);
        holdTimer = setTimeout(() => setHoldLight(later()), 2000);
      }),
      On("hotkey:test:handsfree", () => {
        setHandsFreeLight("pressed");
        setTimeout(() => {
          setHandsFreeLight("success");
          setHandsFreeTested(true);
          setTimeout(() => setHandsFreeLight(later()), 2000);
        }, 300);
      }),
    ];
    return () => {
      if (holdTimer) clearTimeout(holdTimer);
      offs.forEach((off) => off());
    };
  }, []);

  const change = (which: "hold" | "handsFree", value: string) => {
    previous.current[which] = which === "hold" ? hold : handsFree;
    if (which === "hold") {
      setHold(value);
      setHoldLight("idle");
      setHoldTested(false);
    } else {
      setHandsFree(value);
      setHandsFreeLight("idle");
      setHandsFreeTested(false);
    }
    setTestError("");
    if (testingRef.current) {
      StopHotkeyTest()
        .catch((err) => console.error("Failed to stop test:", err))
        .finally(() => setTesting(false));
    }
  };

  // The answers to a warning: keep the combination, or have the field's previous one back.
  const keep = (which: "hold" | "handsFree", value: string) => setAccepted((a) => ({ ...a, [which]: value }));
  const cancel = (which: "hold" | "handsFree") => change(which, previous.current[which]);
  const warningAnswers = (which: "hold" | "handsFree", value: string) => (
    <div className="mt-1 flex gap-2">
      <Button size="sm" variant="outline" onClick={() => keep(which, value)}>
        Use {displayHotkey(value)} Anyway
      </Button>
      <Button size="sm" variant="ghost" onClick={() => cancel(which)}>
        Cancel
      </Button>
    </div>
  );

  const startTest = async () => {
    if (!bothSet || anyMessage) return;
    setTestError("");
    setHoldLight("waiting");
    setHandsFreeLight("waiting");
    try {
      await StartHotkeyTest(hold, handsFree);
      setTesting(true);
    } catch (err) {
      setTestError(`Failed to register hotkeys: ${String(err)}`);
      setHoldLight("idle");
      setHandsFreeLight("idle");
    }
  };

  const stopTest = async () => {
    try {
      await StopHotkeyTest();
    } catch (err) {
      console.error("Failed to stop test:", err);
    }
    setTesting(false);
    setHoldLight("idle");
    setHandsFreeLight("idle");
  };

  const save = async (holdKey: string, handsFreeKey: string) => {
    try {
      await StopHotkeyTest();
    } catch (err) {
      console.error("Failed to stop test:", err);
    }
    setSaveError("");
    try {
      await saveSettings({ hotkey: holdKey, handsFreeHotkey: handsFreeKey });
    } catch (err) {
      // The step stays, so the user knows the shortcuts are not stored and can try again.
      console.error("Failed to save hotkeys:", err);
      setSaveError(`Failed to save: ${errorText(err)}`);
      return;
    }
    onNext();
  };

  return (
    // A question about a shortcut (a combination other programs use) opens under its field: the
    // column starts at the top and leaves room for it in the window, so that nothing moves and
    // no scroll bar comes.
    <StepLayout step="hotkey" wide compact anchored onBack={onBack}>
      <StepItem className="grid gap-6 md:grid-cols-2">
        <Card>
          <CardContent className="flex flex-col gap-5">
            <div className="flex items-start gap-3">
              <div className="flex size-10 shrink-0 items-center justify-center rounded-full bg-muted">
                <Keyboard className="size-5" />
              </div>
              <div>
                <h2 className="text-xl font-semibold">Set your recording shortcuts</h2>
                <p className="text-sm text-muted-foreground">
                  Choose keyboard shortcuts for recording. You can change these later in Settings.
                </p>
              </div>
            </div>
            <div className="flex flex-col gap-1">
              <HotkeyRecorder
                id="hold-hotkey"
                label="Hold-to-Talk Shortcut"
                value={hold}
                onChange={(v) => change("hold", v)}
                disabled={testing}
              />
              {!holdPending && <p className="text-xs text-muted-foreground">Hold to record, release to stop</p>}
              {holdMessage && (
                <p className="text-xs text-amber-600 dark:text-amber-400" data-testid="hold-message">
                  {holdMessage}
                </p>
              )}
              {holdPending && (
                <ShortcutWarning testId="hold-warning" warning={holdCheck.warning} hotkey={hold}>
                  {warningAnswers("hold", hold)}
                </ShortcutWarning>
              )}
            </div>
            <div className="flex flex-col gap-1">
              <HotkeyRecorder
                id="hands-free-hotkey"
                label="Hands-Free Shortcut"
                value={handsFree}
                onChange={(v) => change("handsFree", v)}
                disabled={testing}
              />
              {!handsFreePending && <p className="text-xs text-muted-foreground">Press once to start, again to stop</p>}
              {handsFreeMessage && (
                <p className="text-xs text-amber-600 dark:text-amber-400" data-testid="hands-free-message">
                  {handsFreeMessage}
                </p>
              )}
              {handsFreePending && (
                <ShortcutWarning testId="hands-free-warning" warning={handsFreeCheck.warning} hotkey={handsFree}>
                  {warningAnswers("handsFree", handsFree)}
                </ShortcutWarning>
              )}
            </div>
            {sameMessage && (
              <p className="text-sm text-red-600 dark:text-red-400" data-testid="same-message">
                {sameMessage}
              </p>
            )}
          </CardContent>
        </Card>
        <Card
          data-testid="test-card"
          className={cn(bothTested && "border-green-500/50 bg-green-50 dark:bg-green-950/30")}
        >
          <CardContent className="flex h-full flex-col items-center justify-center gap-6">
            <h2 className="text-xl font-semibold">Test Your Shortcuts</h2>
            <div className="flex items-start gap-8">
              <ShortcutTestLight state={holdLight} label="Hold-to-Talk" />
              <ShortcutTestLight state={handsFreeLight} label="Hands-Free" />
            </div>
            {!testing && !bothTested && (
              <>
                <p className="text-center text-sm text-muted-foreground">Test your shortcuts to make sure they work</p>
                <Button variant="outline" onClick={startTest} disabled={!bothSet || anyMessage}>
                  Start Test
                </Button>
              </>
            )}
            {!testing && bothTested && (
              <p className="flex items-center gap-2 text-sm text-green-600 dark:text-green-500">
                <CheckCircle2 className="size-4" />
                Both shortcuts work!
              </p>
            )}
            {testing && !bothTested && (
              <>
                <p className="text-center text-sm text-muted-foreground">Press either shortcut to test...</p>
                <Button variant="ghost" onClick={stopTest}>
                  Cancel
                </Button>
              </>
            )}
            {testing && bothTested && (
              <>
                <p className="text-sm text-green-600 dark:text-green-500">Both shortcuts work!</p>
                <Button variant="ghost" onClick={stopTest}>
                  Done Testing
                </Button>
              </>
            )}
            {testError && (
              <p className="text-center text-sm text-red-600 dark:text-red-400" data-testid="test-error">
                {testError}
              </p>
            )}
          </CardContent>
        </Card>
      </StepItem>
      <StepItem className="mx-auto flex w-full max-w-lg flex-col items-center gap-2">
        <Button size="lg" className="w-full" disabled={!bothSet || anyMessage} onClick={() => save(hold, handsFree)}>
          Continue
        </Button>
        {/* The defaults, whatever (possibly invalid) text the fields show. */}
        <Button variant="link" onClick={() => save(DEFAULT_HOTKEY, DEFAULT_HANDS_FREE_HOTKEY)}>
          Skip and use defaults
        </Button>
        {saveError && (
          <p role="alert" className="text-center text-sm text-red-600 dark:text-red-400" data-testid="save-error">
            {saveError}
          </p>
        )}
      </StepItem>
    </StepLayout>
  );
}
