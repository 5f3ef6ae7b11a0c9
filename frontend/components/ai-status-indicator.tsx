"use client";

import { Loader2 } from "lucide-react";
import { useEffect, useState } from "react";
import { Button } from "@/components/ui/button";
import { CheckLLMStatus } from "@/lib/bindings/app";
import { On } from "@/lib/bridge";
import { cn } from "@/lib/utils";

// Whether the language model that polishes dictations is installed, with a way to install it.
export function AIStatusIndicator({ collapsed, onInstall }: { collapsed?: boolean; onInstall: () => void }) {
  const [installed, setInstalled] = useState<boolean | null>(null);

  useEffect(() => {
    let alive = true;
    const check = () => {
      setInstalled(null);
      CheckLLMStatus()
        .then((v) => alive && setInstalled(v === true))
        .catch((err) => {
          console.error("Failed to check AI status:", err);
          if (alive) setInstalled(false);
        });
    };
    check();
    const offs = [On("llm-download-complete", check), On("llm-delete-complete", check)];
    return () => {
      alive = false;
      offs.forEach((off) => off());
    };
  }, []);

  if (installed === null) {
    return (
      <div className="flex items-center gap-2 px-2.5 py-2 text-xs text-muted-foreground" data-testid="ai-status">
        <Loader2 className="size-3 animate-spin" />
        {!collapsed && <span>Loading...</span>}
      </div>
    );
  }
  return (
    <div className="flex flex-col gap-2 px-2.5 py-2" data-testid="ai-status">
      <div className="flex items-center gap-2 text-xs">
        <span
          className={cn("size-2 shrink-0 rounded-full", installed ? "bg-success" : "bg-gray-400")}
          aria-hidden
        />
        {!collapsed && (
          <span className={installed ? "text-green-600 dark:text-green-500" : "text-muted-foreground"}>
            {installed ? "AI Ready" : "AI Not Installed"}
          </span>
        )}
      </div>
      {!installed && !collapsed && (
        <Button size="sm" variant="outline" onClick={onInstall}>
          Install AI Model
        </Button>
      )}
    </div>
  );
}
