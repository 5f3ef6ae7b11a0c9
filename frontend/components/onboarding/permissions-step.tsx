"use client";

import { Check, Keyboard, Mic, type LucideIcon } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { Card, CardContent } from "@/components/ui/card";
import { GetPermissionsState, OpenAccessibilitySettings, RequestMicrophonePermission } from "@/lib/bindings/app";
import { cn } from "@/lib/utils";
import { StepItem, StepLayout, StepText, StepTitle } from "./step-layout";

// The microphone's status when the sound server has no source to capture from.
const NOT_FOUND = "not_found";
// With both permissions already there, the step still stays this long after it opened (its
// parts take about 1.2 s to come in), so that the user can read that both are granted before it
// moves on by itself.
const MIN_SHOWN_MS = 3000;
// After a permission has just been granted, the step moves on this long later.
const ADVANCE_MS = 800;

function PermissionCard({
  id,
  title,
  icon: Icon,
  text,
  action,
  status,
  busy,
  onAction,
  missing,
  problem = "",
}: {
  // Names the card for tests (data-testid "permission-<id>").
  id: string;
  title: string;
  icon: LucideIcon;
  text: string;
  action: string;
  status: string;
  busy: boolean;
  onAction: () => void;
  // What the card says, and its button, when the device is not there ("not_found").
  missing?: { label: string; text: string; action: string };
  // Why it is not granted, when nothing here can grant it: shown instead of the button.
  problem?: string;
}) {
  const granted = status === "granted";
  const absent = status === NOT_FOUND && missing !== undefined;
  return (
    <Card
      data-testid={`permission-${id}`}
      data-status={status}
      className={cn(granted && "border-green-500/50 bg-green-50 dark:bg-green-950/30")}
    >
      <CardContent className="flex items-center gap-4">
        <div
          className={cn(
            "flex size-10 shrink-0 items-center justify-center rounded-full",
            granted ? "bg-green-500 text-white" : "bg-muted",
          )}
        >
          {granted ? <Check className="size-5" /> : <Icon className="size-5" />}
        </div>
        <div className="flex-1">
          <div className="flex items-center gap-2 font-medium">
            {title}
            {granted && <span className="text-sm text-green-600 dark:text-green-500">Granted</span>}
            {absent && <span className="text-sm text-amber-600 dark:text-amber-500">{missing.label}</span>}
          </div>
          <p className="text-sm text-muted-foreground">{absent ? missing.text : text}</p>
          {!granted && problem && (
            <p
              className="mt-1 text-sm text-amber-700 dark:text-amber-400"
              data-testid={`permission-${id}-problem`}
            >
              {problem}
            </p>
          )}
        </div>
        {!granted && !problem && (
          <Button variant="outline" size="sm" onClick={onAction} disabled={busy}>
            {busy ? (absent ? "Checking..." : "Opening...") : absent ? missing.action : action}
          </Button>
        )}
      </CardContent>
    </Card>
  );
}

// `autoAdvance`: once both permissions hold, move on by itself (not when the user came back to
// this step: then "Continue" moves on, and "Back" reaches the welcome).
export function PermissionsStep({
  onBack,
  onNext,
  autoAdvance = true,
}: {
  onBack: () => void;
  onNext: () => void;
  autoAdvance?: boolean;
}) {
  const [accessibility, setAccessibility] = useState("unknown");
  const [accessibilityProblem, setAccessibilityProblem] = useState("");
  const [microphone, setMicrophone] = useState("unknown");
  const [polling, setPolling] = useState(false);
  const [busy, setBusy] = useState({ accessibility: false, microphone: false });
  const shownAt = useRef(Date.now());

  const refresh = () =>
    GetPermissionsState()
      .then((s) => {
        setAccessibility(s.accessibility);
        setAccessibilityProblem(s.accessibilityProblem);
        setMicrophone(s.microphone);
      })
      .catch((err) => console.error("Failed to get permissions state:", err));

  useEffect(() => {
    refresh();
  }, []);

  useEffect(() => {
    if (!polling) return;
    const t = setInterval(refresh, 500);
    return () => clearInterval(t);
  }, [polling]);

  const allGranted = accessibility === "granted" && microphone === "granted";
  // Input control is a property of the X display here: what it lacks nobody can grant from this
  // step, so the step does not hold the user back for it (paste and recording shortcuts will
  // not work, and the main window says so).
  const canContinue = allGranted || (microphone === "granted" && accessibility === "denied" && accessibilityProblem !== "");
  useEffect(() => {
    if (!allGranted || !autoAdvance) return;
    const t = setTimeout(onNext, Math.max(ADVANCE_MS, MIN_SHOWN_MS - (Date.now() - shownAt.current)));
    return () => clearTimeout(t);
  }, [allGranted, autoAdvance, accessibility, microphone, onNext]);

  // No microphone: nothing to ask for; the step looks again (and keeps looking) once the user
  // has connected one.
  const recheck = () => {
    setBusy((b) => ({ ...b, microphone: true }));
    setPolling(true);
    refresh().finally(() => setTimeout(() => setBusy((b) => ({ ...b, microphone: false })), 500));
  };

  const ask = (which: "accessibility" | "microphone") => {
    setBusy((b) => ({ ...b, [which]: true }));
    setPolling(true);
    const op = which === "accessibility" ? OpenAccessibilitySettings : RequestMicrophonePermission;
    const prefix =
      which === "accessibility" ? "Failed to open accessibility settings:" : "Failed to request microphone permission:";
    op()
      .catch((err) => console.error(prefix, err))
      .finally(() => setTimeout(() => setBusy((b) => ({ ...b, [which]: false })), 500));
  };

  return (
    <StepLayout step="permissions" onBack={onBack}>
      <StepItem>
        <StepTitle>
          Set up Velto on your
          <br />
          computer
        </StepTitle>
      </StepItem>
      <StepItem>
        <StepText>Grant the permissions Velto needs to work properly.</StepText>
      </StepItem>
      <StepItem className="flex flex-col gap-3">
        {/* What the system calls accessibility elsewhere is, on X11, whether the display lets
            Velto send keys (XTEST) and hear them (XInput2): this desktop's word is input control. */}
        <PermissionCard
          id="accessibility"
          title="Input Control"
          icon={Keyboard}
          text="Allows Velto to insert your spoken words directly into any text field."
          action="Enable"
          status={accessibility}
          busy={busy.accessibility}
          onAction={() => ask("accessibility")}
          problem={accessibilityProblem}
        />
        <PermissionCard
          id="microphone"
          title="Microphone"
          icon={Mic}
          text="Velto will only access the mic when you are actively using it."
          action="Allow"
          status={microphone}
          busy={busy.microphone}
          onAction={() => (microphone === NOT_FOUND ? recheck() : ask("microphone"))}
          missing={{
            label: "No microphone found",
            text: "Connect a microphone, or check that it is on and selected in your sound settings.",
            action: "Check Again",
          }}
        />
      </StepItem>
      <StepItem>
        <Button size="lg" className="w-full" disabled={!canContinue} onClick={onNext}>
          Continue
        </Button>
      </StepItem>
    </StepLayout>
  );
}
