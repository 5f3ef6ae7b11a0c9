"use client";

import * as DialogPrimitive from "@radix-ui/react-dialog";
import { AlertTriangle, RefreshCw, XIcon } from "lucide-react";
import { type CSSProperties, type ReactNode, useCallback, useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { CheckUpdate, GetUpdateProgress, InstallUpdate } from "@/lib/bindings/app";
import { OpenURL } from "@/lib/bridge";
import { SITE } from "@/lib/site";
import { cn } from "@/lib/utils";

const CHECK_INTERVAL_MS = 3_600_000;
const POLL_INTERVAL_MS = 500;

export interface UpdateOffer {
  available: boolean;
  version: string;
  updating: boolean;
  progress: number;
  status: string;
  error: string;
  dialogOpen: boolean;
  openDialog: () => void;
  closeDialog: () => void;
  install: () => void;
}

// The update offer: checked when the sidebar shows and every hour; once found it stays until
// the page reloads. The install runs in the core; its progress is polled while it runs.
export function useUpdateOffer(): UpdateOffer {
  const [available, setAvailable] = useState(false);
  const [version, setVersion] = useState("");
  const [url, setUrl] = useState("");
  const [updating, setUpdating] = useState(false);
  const [progress, setProgress] = useState(0);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const [dialogOpen, setDialogOpen] = useState(false);
  // The install action reads these synchronously, so that two clicks start one install.
  const running = useRef(false);
  const urlRef = useRef("");

  useEffect(() => {
    let alive = true;
    const check = () => {
      CheckUpdate()
        .then((info) => {
          if (!alive || !info || info.available !== true) return;
          setAvailable(true);
          setVersion(info.version);
          setUrl(info.downloadUrl);
          urlRef.current = info.downloadUrl;
        })
        .catch((err) => console.error("Failed to check for updates:", err));
    };
    check();
    const timer = setInterval(check, CHECK_INTERVAL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  useEffect(() => {
    if (!updating) return;
    let alive = true;
    const timer = setInterval(() => {
      GetUpdateProgress()
        .then((p) => {
          if (!alive) return;
          if (p.error) {
            console.error("Update error:", p.error);
            running.current = false;
            setUpdating(false);
            setProgress(0);
            setStatus("");
            setError(p.error);
            return;
          }
          if (typeof p.progress === "number" && Number.isFinite(p.progress)) setProgress(p.progress);
          if (p.status) setStatus(p.status);
        })
        .catch((err) => console.error("Failed to poll update progress:", err));
    }, POLL_INTERVAL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [updating]);

  const install = useCallback(() => {
    const target = urlRef.current;
    if (!target || running.current) return;
    running.current = true;
    setUpdating(true);
    setProgress(0);
    setStatus("Starting update...");
    setError("");
    const refused = (reply: unknown) => {
      console.error("Failed to start update:", reply);
      running.current = false;
      setUpdating(false);
      setStatus("");
    };
    InstallUpdate(target).then(
      (reply) => {
        if (reply !== "Update started") refused(reply);
      },
      (err) => refused(err),
    );
  }, []);

  return {
    available: available && url !== "",
    version,
    updating,
    progress,
    status,
    error,
    dialogOpen,
    openDialog: () => setDialogOpen(true),
    closeDialog: () => {
      setDialogOpen(false);
      setError("");
    },
    install,
  };
}

interface Sparkle {
  id: number;
  x: number;
  y: number;
  color: string;
  delay: number;
  scale: number;
  lifespan: number;
}

let nextSparkle = 1;

function newSparkle(colors: [string, string]): Sparkle {
  return {
    id: nextSparkle++,
    x: Math.random() * 100,
    y: Math.random() * 100,
    color: Math.random() < 0.5 ? colors[0] : colors[1],
    delay: Math.random() * 2,
    scale: 0.3 + Math.random(),
    lifespan: 5 + Math.random() * 10,
  };
}

// A label with twinkling four-pointed stars drawn over it.
export function SparklesText({
  text,
  colors = ["#9E7AFF", "#FE8BBB"],
  count = 10,
  className,
}: {
  text: string;
  colors?: [string, string];
  count?: number;
  className?: string;
}) {
  const [first, second] = colors;
  const [sparkles, setSparkles] = useState<Sparkle[]>([]);
  useEffect(() => {
    const pair: [string, string] = [first, second];
    setSparkles(Array.from({ length: count }, () => newSparkle(pair)));
    const timer = setInterval(() => {
      setSparkles((all) =>
        all.map((s) => (s.lifespan - 0.1 <= 0 ? newSparkle(pair) : { ...s, lifespan: s.lifespan - 0.1 })),
      );
    }, 100);
    return () => clearInterval(timer);
  }, [first, second, count]);
  return (
    <span className={cn("relative inline-block", className)}>
      {/* Each star fades in and out while it grows and turns, 0.8 s a cycle; still when the
          desktop asks for reduced motion. */}
      <style jsx global>{`
        @keyframes velto-sparkle {
          0% {
            opacity: 0;
            transform: translate(-50%, -50%) scale(0) rotate(75deg);
          }
          50% {
            opacity: 1;
            transform: translate(-50%, -50%) scale(var(--sparkle-scale)) rotate(120deg);
          }
          100% {
            opacity: 0;
            transform: translate(-50%, -50%) scale(0) rotate(150deg);
          }
        }
        .velto-sparkle {
          opacity: 0;
          animation: velto-sparkle 0.8s linear infinite both;
        }
        @media (prefers-reduced-motion: reduce) {
          .velto-sparkle {
            animation: none;
          }
        }
      `}</style>
      <span className="relative">{text}</span>
      {sparkles.map((s) => (
        <svg
          key={s.id}
          aria-hidden
          data-sparkle
          width={21}
          height={21}
          viewBox="0 0 21 21"
          className="velto-sparkle pointer-events-none absolute z-10"
          style={
            {
              left: `${s.x}%`,
              top: `${s.y}%`,
              "--sparkle-scale": s.scale,
              animationDelay: `${s.delay}s`,
            } as CSSProperties
          }
        >
          <path
            d="M9.82531 0.843845C10.0553 0.215178 10.9446 0.215178 11.1746 0.843845L11.8618 2.72026C12.4006 4.19229 12.3916 6.39157 13.5 7.5C14.6084 8.60843 16.8077 8.59935 18.2797 9.13822L20.1561 9.82534C20.7858 10.0553 20.7858 10.9447 20.1561 11.1747L18.2797 11.8618C16.8077 12.4007 14.6084 12.3916 13.5 13.5C12.3916 14.6084 12.4006 16.8077 11.8618 18.2798L11.1746 20.1562C10.9446 20.7858 10.0553 20.7858 9.82531 20.1562L9.13819 18.2798C8.59932 16.8077 8.60843 14.6084 7.5 13.5C6.39157 12.3916 4.19225 12.4007 2.72023 11.8618L0.843814 11.1747C0.215148 10.9447 0.215148 10.0553 0.843814 9.82534L2.72023 9.13822C4.19225 8.59935 6.39157 8.60843 7.5 7.5C8.60843 6.39157 8.59932 4.19229 9.13819 2.72026L9.82531 0.843845Z"
            fill={s.color}
          />
        </svg>
      ))}
    </span>
  );
}

// The sidebar's footer item while an update is available: opens the update dialog.
export function UpdateMenuItem({ offer, collapsed }: { offer: UpdateOffer; collapsed: boolean }) {
  if (!offer.available) return null;
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <button
          type="button"
          onClick={offer.openDialog}
          aria-label={offer.updating ? "Updating..." : "Update Available"}
          data-testid="update-item"
          className="flex h-10 w-full items-center gap-2 overflow-hidden rounded-lg px-2.5 text-sm font-medium text-sidebar-foreground outline-none transition-colors hover:bg-sidebar-accent hover:text-sidebar-accent-foreground focus-visible:ring-2 focus-visible:ring-sidebar-ring"
        >
          <RefreshCw className={cn("size-4 shrink-0", offer.updating && "animate-spin")} />
          {!collapsed &&
            (offer.updating ? (
              <span className="truncate">Updating...</span>
            ) : (
              <SparklesText text="Update Available" colors={["#FFD700", "#FF4500"]} count={5} />
            ))}
        </button>
      </TooltipTrigger>
      <TooltipContent side="right">Update to {offer.version}</TooltipContent>
    </Tooltip>
  );
}

// The update dialog: the offer, the running install with its progress, or the failure.
export function UpdateDialog({
  open,
  onClose,
  version,
  updating,
  progress,
  status,
  error,
  onUpdate,
  onRetry,
}: {
  open: boolean;
  onClose: () => void;
  version: string;
  updating: boolean;
  progress: number;
  status: string;
  error: string;
  onUpdate: () => void;
  onRetry: () => void;
}) {
  // A running install that has not failed keeps the dialog open.
  const locked = updating && !error;
  const site = SITE;
  const header = error ? "Update Failed" : updating ? "Updating Velto" : "Update Available";
  const pct = Math.max(0, Math.min(100, progress));
  return (
    <DialogPrimitive.Root
      open={open}
      onOpenChange={(o) => {
        if (!o && !locked) onClose();
      }}
    >
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-50 bg-black/80" />
        <DialogPrimitive.Content
          data-testid="update-dialog"
          onEscapeKeyDown={(e) => locked && e.preventDefault()}
          onPointerDownOutside={(e) => locked && e.preventDefault()}
          onInteractOutside={(e) => locked && e.preventDefault()}
          className="fixed top-1/2 left-1/2 z-50 w-full max-w-lg -translate-x-1/2 -translate-y-1/2 rounded-3xl bg-gray-200 p-1.5 shadow-lg outline-none dark:bg-noxen-700"
        >
          <div className="flex items-center justify-between px-3 pt-1 pb-2">
            <DialogPrimitive.Title asChild>
              <p className="text-xs font-medium text-gray-500 dark:text-noxen-400">{header}</p>
            </DialogPrimitive.Title>
            {!locked && (
              <DialogPrimitive.Close
                className="flex size-6 items-center justify-center rounded-full text-gray-500 outline-none hover:bg-gray-300 focus-visible:ring-2 focus-visible:ring-ring dark:text-noxen-400 dark:hover:bg-noxen-600"
                aria-label="Close"
              >
                <XIcon className="size-3.5" />
              </DialogPrimitive.Close>
            )}
          </div>
          <div className="flex flex-col gap-4 rounded-[20px] bg-white p-6 dark:bg-noxen-900">
            {error ? (
              <>
                <div className="flex size-10 items-center justify-center rounded-full bg-red-100 dark:bg-red-500/15">
                  <AlertTriangle className="size-5 text-red-600 dark:text-red-500" />
                </div>
                <div className="flex flex-col gap-1.5">
                  <h2 className="text-lg font-semibold">Update failed</h2>
                  <DialogPrimitive.Description className="text-sm break-words text-muted-foreground" data-testid="update-error">
                    {error}
                  </DialogPrimitive.Description>
                </div>
                <div className="flex justify-end gap-2">
                  {site && (
                    <Button variant="ghost" onClick={() => OpenURL(site.home)}>
                      Download Manually
                    </Button>
                  )}
                  <Button className="border-0 bg-blue-600 text-white hover:bg-blue-600/90" onClick={onRetry}>
                    <RefreshCw />
                    Try Again
                  </Button>
                </div>
              </>
            ) : (
              <>
                <div className="flex flex-col gap-1.5">
                  <h2 className="text-lg font-semibold">
                    {updating ? `Updating to version ${version}...` : `Version ${version} is available`}
                  </h2>
                  <DialogPrimitive.Description className="text-sm text-muted-foreground">
                    {updating ? (
                      "Please wait while we download and install the update. The application will restart automatically."
                    ) : (
                      <>
                        A new version of Velto is available. Update now to get the latest features and improvements.
                        {site && (
                          <>
                            {" "}
                            <ChangelogLink href={site.changelog}>View changelog</ChangelogLink>.
                          </>
                        )}
                      </>
                    )}
                  </DialogPrimitive.Description>
                </div>
                {updating ? (
                  <div className="flex flex-col gap-2">
                    <div className="flex items-center justify-between text-sm">
                      <span data-testid="update-status">{status || "Downloading..."}</span>
                      <span data-testid="update-percent">{pct.toFixed(0)}%</span>
                    </div>
                    <div
                      className="h-2 w-full overflow-hidden rounded-full bg-gray-100 dark:bg-noxen-800"
                      role="progressbar"
                      aria-label="Update progress"
                      aria-valuemin={0}
                      aria-valuemax={100}
                      aria-valuenow={Math.round(pct)}
                    >
                      <div
                        className="h-full rounded-full bg-blue-600 transition-[width] duration-300 ease-out motion-reduce:transition-none"
                        style={{ width: `${pct}%` }}
                      />
                    </div>
                    {site && (
                      <div className="flex justify-center">
                        <ChangelogLink href={site.changelog}>View Changelog</ChangelogLink>
                      </div>
                    )}
                  </div>
                ) : (
                  <div className="flex justify-end gap-2">
                    <Button variant="ghost" onClick={onClose}>
                      Cancel
                    </Button>
                    <Button className="border-0 bg-blue-600 text-white hover:bg-blue-600/90" onClick={onUpdate}>
                      <RefreshCw />
                      Update Now
                    </Button>
                  </div>
                )}
              </>
            )}
          </div>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}

function ChangelogLink({ href, children }: { href: string; children: ReactNode }) {
  return (
    <button
      type="button"
      onClick={() => OpenURL(href)}
      className="rounded-sm text-blue-500 underline-offset-4 outline-none hover:underline focus-visible:ring-2 focus-visible:ring-ring"
    >
      {children}
    </button>
  );
}
