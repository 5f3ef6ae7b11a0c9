"use client";

import { ArrowLeft, Copy, Sparkles, Trash2 } from "lucide-react";
import * as React from "react";
import { drag, noDrag } from "@/components/window-chrome";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardContent } from "@/components/ui/card";
import { Separator } from "@/components/ui/separator";
import { ClearHistory, DeleteHistoryEntry } from "@/lib/bindings/app";
import { entryDateTime, formatDuration } from "@/lib/history";
import type { TranscriptionEntry } from "@/lib/models";
import { cn } from "@/lib/utils";
import { HistoryList, copyEntry } from "./history-list";

const COPIED_FOR_MS = 2000;
const CLEAR_QUESTION = "Are you sure you want to clear all history? This cannot be undone.";

function DetailRow({ label, value, muted }: { label: string; value: string; muted?: boolean }) {
  return (
    <div className="flex items-center justify-between gap-4 py-1.5 text-sm">
      <span className="text-muted-foreground">{label}</span>
      <span className={cn("text-right", muted && "text-muted-foreground")} data-testid={`detail-${label}`}>
        {value}
      </span>
    </div>
  );
}

// One entry in full: its details, the original text and the polished one.
function TranscriptionDetail({ entry, onBack }: { entry: TranscriptionEntry; onBack: () => void }) {
  const [copied, setCopied] = React.useState(false);
  const timer = React.useRef<ReturnType<typeof setTimeout> | null>(null);
  React.useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const copy = async () => {
    if (!(await copyEntry(entry))) return;
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_FOR_MS);
  };

  const remove = async () => {
    try {
      await DeleteHistoryEntry(entry.id);
      onBack();
    } catch (err) {
      console.error("Failed to delete entry:", err);
    }
  };

  const polished = entry.polished !== "";
  return (
    <div className="flex h-full flex-col" data-testid="transcription-detail">
      <div className="flex items-center justify-between gap-4 px-8 py-6" style={drag}>
        <Button variant="ghost" onClick={onBack} style={noDrag}>
          <ArrowLeft aria-hidden />
          Back to History
        </Button>
        <div className="flex items-center gap-2" style={noDrag}>
          <Button variant="outline" onClick={copy} style={noDrag}>
            <Copy aria-hidden />
            {copied ? "Copied!" : "Copy"}
          </Button>
          <Button variant="outline" className="text-destructive hover:text-destructive" onClick={remove} style={noDrag}>
            <Trash2 aria-hidden />
            Delete
          </Button>
        </div>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-8 pb-8">
        <div className="mx-auto flex max-w-4xl flex-col gap-6">
          <Card>
            <CardContent className="flex flex-col gap-4">
              <div className="flex items-center justify-between gap-4">
                <h2 className="text-lg font-semibold">Transcription Details</h2>
                {polished ? (
                  <Badge className="border-transparent bg-purple-500 text-white">Polished</Badge>
                ) : (
                  <Badge variant="outline">Original</Badge>
                )}
              </div>
              <Separator />
              <div className="flex flex-col">
                <DetailRow label="Date" value={entryDateTime(entry)} />
                <DetailRow label="Duration" value={formatDuration(entry.duration)} />
                <DetailRow label="Word Count" value={`${entry.wordCount} words`} />
                <DetailRow label="Context" value={entry.appContext} muted={entry.appContext === ""} />
              </div>
            </CardContent>
          </Card>
          <section className="flex flex-col gap-2">
            <h3 className="text-sm font-medium">Original Transcription</h3>
            <Card>
              <CardContent className="whitespace-pre-wrap break-words text-sm select-text" data-testid="detail-original">
                {entry.original}
              </CardContent>
            </Card>
          </section>
          {polished && (
            <section className="flex flex-col gap-2">
              <h3 className="flex items-center gap-1.5 text-sm font-medium text-purple-600 dark:text-purple-400">
                <Sparkles className="size-4" aria-hidden />
                Polished Output
              </h3>
              <Card className="border-purple-200 bg-purple-50 dark:border-purple-900 dark:bg-purple-950/40">
                <CardContent className="whitespace-pre-wrap break-words text-sm select-text" data-testid="detail-polished">
                  {entry.polished}
                </CardContent>
              </Card>
            </section>
          )}
        </div>
      </div>
    </div>
  );
}

// Transcriptions: the history with "Clear All"; a click opens one entry.
export function TranscriptionsView() {
  const [open, setOpen] = React.useState<TranscriptionEntry | null>(null);
  // A new key shows the list loaded afresh.
  const [generation, setGeneration] = React.useState(0);

  const clearAll = async () => {
    if (!window.confirm(CLEAR_QUESTION)) return;
    try {
      await ClearHistory();
      setOpen(null);
      setGeneration((g) => g + 1);
    } catch (err) {
      console.error("Failed to clear history:", err);
    }
  };

  if (open) return <TranscriptionDetail entry={open} onBack={() => setOpen(null)} />;
  return (
    <div className="h-full overflow-y-auto" data-testid="transcriptions-view">
      <div className="mx-auto flex max-w-4xl flex-col gap-6 p-8">
        <HistoryList
          key={generation}
          scrolls={false}
          sidePadding="0"
          onEntryClick={setOpen}
          header={
            <div className="flex items-center justify-between gap-4">
              <h1 className="text-2xl font-semibold tracking-tight">History</h1>
              <Button
                variant="ghost"
                className="text-muted-foreground hover:text-red-500"
                onClick={clearAll}
              >
                <Trash2 aria-hidden />
                Clear All
              </Button>
            </div>
          }
        />
      </div>
    </div>
  );
}
