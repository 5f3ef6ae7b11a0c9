"use client";

import { Bookmark, Clock, Zap, type LucideIcon } from "lucide-react";
import * as React from "react";
import { Badge } from "@/components/ui/badge";
import { GetConfiguredHotkey, GetTranscriptionHistory } from "@/lib/bindings/app";
import { On } from "@/lib/bridge";
import { usageFigures, type UsageFigures } from "@/lib/history";
import { DEFAULT_HOTKEY, displayHotkey } from "@/lib/onboarding";
import { HistoryList } from "./history-list";

function StatCard({
  icon: Icon,
  label,
  value,
  suffix,
  id,
}: {
  icon: LucideIcon;
  label: string;
  value: string;
  suffix: string;
  id: string;
}) {
  return (
    <div
      className="flex flex-col gap-4 rounded-3xl border border-gray-200 bg-white p-6 shadow-sm dark:border-noxen-700 dark:bg-noxen-800"
      data-testid={`stat-${id}`}
    >
      <div className="flex items-center gap-3">
        <span className="flex size-9 items-center justify-center rounded-full bg-gray-100 dark:bg-noxen-700">
          <Icon className="size-4" aria-hidden />
        </span>
        <span className="text-sm text-muted-foreground">{label}</span>
      </div>
      <div className="flex items-baseline gap-1.5">
        <span className="text-4xl font-light tracking-tight" data-testid="stat-value">
          {value}
        </span>
        <span className="text-sm text-muted-foreground">{suffix}</span>
      </div>
    </div>
  );
}

// Dictated words, time saved and speed over the whole history, computed when the view shows
// and again whenever the history changes (as the list below it is).
export function UsageStats() {
  const [figures, setFigures] = React.useState<UsageFigures>({ totalWords: 0, savedMinutes: 0, averageWPM: 0 });
  React.useEffect(() => {
    let alive = true;
    // Only the answer to the latest reading is shown.
    let loads = 0;
    const load = () => {
      const n = ++loads;
      GetTranscriptionHistory()
        .then((entries) => {
          if (alive && n === loads) setFigures(usageFigures(entries));
        })
        .catch((err) => console.error("Failed to fetch history:", err));
    };
    load();
    const off = On("history:changed", load);
    return () => {
      alive = false;
      off();
    };
  }, []);
  return (
    <div className="grid grid-cols-1 gap-6 md:grid-cols-3" data-testid="usage-stats">
      <StatCard
        id="words"
        icon={Bookmark}
        label="Dictated Words"
        value={figures.totalWords.toLocaleString()}
        suffix="words"
      />
      <StatCard id="saved" icon={Clock} label="Time Saved" value={String(figures.savedMinutes)} suffix="mins" />
      <StatCard id="speed" icon={Zap} label="Average Speed" value={String(figures.averageWPM)} suffix="wpm" />
    </div>
  );
}

// Home: the hold-to-talk shortcut, the usage figures and the history.
export function HomeView() {
  const [hotkey, setHotkey] = React.useState(DEFAULT_HOTKEY);
  React.useEffect(() => {
    let alive = true;
    GetConfiguredHotkey()
      .then((h) => {
        if (alive && typeof h === "string" && h !== "") setHotkey(h);
      })
      .catch((err) => console.error("Failed to get configured hotkey:", err));
    const off = On("settings:hotkey", (e) => {
      if (typeof e.data === "string") setHotkey(e.data);
    });
    return () => {
      alive = false;
      off();
    };
  }, []);

  return (
    <div className="h-full overflow-y-auto bg-transparent" data-testid="home-view">
      <div className="mx-auto flex max-w-4xl flex-col gap-6 p-6">
        <h1 className="sr-only">Home</h1>
        <p className="flex flex-wrap items-center gap-2 text-lg" data-testid="hotkey-hint">
          Hold
          <Badge variant="outline" className="font-mono text-sm" data-testid="home-hotkey">
            {displayHotkey(hotkey)}
          </Badge>
          to dictate anywhere!
        </p>
        <UsageStats />
        <div className="border-t pt-6">
          <h2 className="mb-4 text-lg font-semibold">History</h2>
          <HistoryList scrolls={false} sidePadding="0" />
        </div>
      </div>
    </div>
  );
}
