"use client";

import { AlertTriangle, RefreshCw, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { CheckHotkeyHealth, RestartApp, RetryHotkeyRegistration } from "@/lib/bindings/app";
import { On } from "@/lib/bridge";
import { healthy, hotkeyRemedy } from "@/lib/hotkey-health";
import type { HotkeyHealthStatus } from "@/lib/models";

const CHECK_INTERVAL_MS = 3000;

// At the top of the main area: says when the global hotkeys do not work, why, and offers the
// remedies that can work here (another shortcut, another try, a restart only where that may
// help). It follows the core's health check, which retries a failed registration itself at a
// limited rate; the banner asks for a registration only when the user says so, or once when
// input control has just been granted.
export function HotkeyHealthBanner({ onChangeShortcut }: { onChangeShortcut: (field: "hold" | "handsFree") => void }) {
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

  const remedy = status ? hotkeyRemedy(status) : null;
  if (!remedy || dismissed) return null;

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
        <span className="text-sm font-semibold">{remedy.heading}</span>
        <span className="text-xs" data-testid="hotkey-banner-message">
          {retrying ? "Registering hotkeys..." : remedy.message}
        </span>
      </div>
      <div className="flex shrink-0 flex-wrap items-center justify-end gap-2">
        {retrying ? (
          <Button size="sm" variant="outline" disabled>
            <RefreshCw className="animate-spin" />
            Registering...
          </Button>
        ) : (
          <>
            {remedy.changeShortcut && (
              <Button size="sm" variant="outline" onClick={() => onChangeShortcut(remedy.changeShortcut!)}>
                Change Shortcut
              </Button>
            )}
            {remedy.retry && (
              <Button size="sm" variant="outline" onClick={() => retry(apply, "Failed to retry hotkey registration:")}>
                Retry
              </Button>
            )}
            {remedy.restart && (
              <Button
                size="sm"
                variant="outline"
                onClick={() => RestartApp().catch((err) => console.error("Failed to restart app:", err))}
              >
                Restart Velto
              </Button>
            )}
          </>
        )}
      </div>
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
