"use client";

import { AlertTriangle, ExternalLink, RefreshCw, X } from "lucide-react";
import { type ReactNode, useCallback, useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { CheckHotkeyHealth, OpenAccessibilitySettings, RestartApp, RetryHotkeyRegistration } from "@/lib/bindings/app";
import { On } from "@/lib/bridge";
import type { HotkeyHealthStatus } from "@/lib/models";

const CHECK_INTERVAL_MS = 3000;

const healthy = (s: HotkeyHealthStatus) => s.registered && s.accessibilityGranted;

// At the top of the main area: says when the global hotkeys do not work and offers the remedy.
// It follows the core's health check, which retries a failed registration itself at a limited
// rate; the banner asks for a registration only when the user says so, or once when input
// control has just been granted.
export function HotkeyHealthBanner() {
  const [status, setStatus] = useState<HotkeyHealthStatus | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [retrying, setRetrying] = useState(false);
  const retryingRef = useRef(false);
  const previousAccess = useRef<boolean | null>(null);
  const alive = useRef(true);

  const retry = useCallback((apply: (s: HotkeyHealthStatus) => void, failure: string) => {
    if (retryingRef.current) return;
    retryingRef.current = true;
    setRetrying(true);
    RetryHotkeyRegistration()
      .then((s) => alive.current && apply(s))
      .catch((err) => console.error(failure, err))
      .finally(() => {
        retryingRef.current = false;
        if (alive.current) setRetrying(false);
      });
  }, []);

  const apply = useCallback(
    (s: HotkeyHealthStatus) => {
      if (previousAccess.current === false && s.accessibilityGranted && !s.registered && !retryingRef.current) {
        retry(apply, "Failed to retry hotkey registration:");
      }
      previousAccess.current = s.accessibilityGranted;
      if (!healthy(s)) setDismissed(false);
      setStatus(s);
    },
    [retry],
  );

  useEffect(() => {
    alive.current = true;
    const check = () => {
      CheckHotkeyHealth()
        .then((s) => alive.current && apply(s))
        .catch((err) => console.error("Failed to check hotkey health:", err));
    };
    check();
    const timer = setInterval(check, CHECK_INTERVAL_MS);
    const offFailed = On("hotkey:registration-failed", () => {
      setDismissed(false);
      check();
    });
    const offSuccess = On("hotkey:registration-success", check);
    return () => {
      alive.current = false;
      clearInterval(timer);
      offFailed();
      offSuccess();
    };
  }, [apply]);

  if (!status || healthy(status) || dismissed) return null;

  let message: string;
  let action: ReactNode;
  if (retrying) {
    message = "Registering hotkeys...";
    action = (
      <Button size="sm" variant="outline" disabled>
        <RefreshCw className="animate-spin" />
        Registering...
      </Button>
    );
  } else if (status.needsRestart) {
    message = "Hotkeys could not be registered. Try restarting the app.";
    action = (
      <Button
        size="sm"
        variant="outline"
        onClick={() => RestartApp().catch((err) => console.error("Failed to restart app:", err))}
      >
        Restart Velto
      </Button>
    );
  } else if (status.accessibilityGranted) {
    message = "Hotkey registration failed. Try again or restart the app.";
    action = (
      <Button size="sm" variant="outline" onClick={() => retry(apply, "Failed to retry hotkey registration:")}>
        Retry
      </Button>
    );
  } else {
    message = "Accessibility permission is required for global hotkeys.";
    action = (
      <Button
        size="sm"
        variant="outline"
        onClick={() =>
          OpenAccessibilitySettings().catch((err) => console.error("Failed to open accessibility settings:", err))
        }
      >
        Open Settings
        <ExternalLink />
      </Button>
    );
  }

  return (
    <div
      role="alert"
      data-testid="hotkey-banner"
      className="mx-4 mt-3 flex items-center gap-3 rounded-xl border border-amber-300 bg-amber-50 p-3 text-amber-900 dark:border-amber-500/30 dark:bg-amber-500/10 dark:text-amber-200"
    >
      <div className="flex size-8 shrink-0 items-center justify-center rounded-lg bg-amber-100 dark:bg-amber-500/20">
        <AlertTriangle className="size-4 text-amber-600 dark:text-amber-400" />
      </div>
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="text-sm font-semibold">Hotkeys are not working</span>
        <span className="text-xs" data-testid="hotkey-banner-message">
          {message}
        </span>
      </div>
      {action}
      <button
        type="button"
        aria-label="Dismiss"
        onClick={() => setDismissed(true)}
        className="flex size-6 shrink-0 items-center justify-center rounded-md outline-none hover:bg-amber-100 focus-visible:ring-2 focus-visible:ring-amber-400 dark:hover:bg-amber-500/20"
      >
        <X className="size-3.5" />
      </button>
    </div>
  );
}
