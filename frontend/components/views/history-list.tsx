"use client";

import { Clock, Copy, FileText, LoaderCircle, RotateCw, Trash2 } from "lucide-react";
import * as React from "react";
import { List, ListItem } from "@/components/ui/list";
import { ScrollArea } from "@/components/ui/scroll-area";
import { Skeleton } from "@/components/ui/skeleton";
import { DeleteHistoryEntry, GetTranscriptionHistory, KeepRetranscription, Retranscribe } from "@/lib/bindings/app";
import { On } from "@/lib/bridge";
import { entryText, entryTime, fewerWords, fewerWordsQuestion, groupByDay, type DayGroup } from "@/lib/history";
import { appIcon, cachedIcon } from "@/lib/icon-cache";
import type { TranscriptionEntry } from "@/lib/models";
import { cn } from "@/lib/utils";

const COPIED_FOR_MS = 2000;
const RETRANSCRIBED = "Retranscription complete";

// Copies an entry's text to the web view's clipboard; false when that failed (logged).
export async function copyEntry(entry: TranscriptionEntry): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(entryText(entry));
    return true;
  } catch (err) {
    console.error("Failed to copy:", err);
    return false;
  }
}

// The application's icon through the page's icon cache; "" until known or when there is none.
function useAppIcon(bundleId: string): string {
  const [icon, setIcon] = React.useState(() => (bundleId ? (cachedIcon(bundleId) ?? "") : ""));
  React.useEffect(() => {
    if (!bundleId) return;
    let alive = true;
    appIcon(bundleId).then((found) => {
      if (alive) setIcon(found);
    });
    return () => {
      alive = false;
    };
  }, [bundleId]);
  // Only pictures are drawn: the core answers PNG data addresses.
  return icon.startsWith("data:image/") ? icon : "";
}

function PillButton({
  title,
  className,
  ...props
}: React.ButtonHTMLAttributes<HTMLButtonElement> & { title: string }) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      className={cn(
        "flex size-7 items-center justify-center text-muted-foreground transition-colors outline-none hover:bg-muted hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-40 [&_svg]:size-3.5",
        className,
      )}
      {...props}
    />
  );
}

interface RowProps {
  entry: TranscriptionEntry;
  busy: boolean;
  onOpen?: (entry: TranscriptionEntry) => void;
  onCopy: (entry: TranscriptionEntry) => void;
  onRetranscribe: (entry: TranscriptionEntry) => void;
  onDelete: (entry: TranscriptionEntry) => void;
}

// One entry: the application's icon, the text with its time, words and application, and (under
// the pointer or the keyboard focus) copy, retranscribe and delete.
function HistoryEntryRow({ entry, busy, onOpen, onCopy, onRetranscribe, onDelete }: RowProps) {
  const icon = useAppIcon(entry.appBundleID);
  const hasAudio = entry.audioPath !== "";
  const time = entryTime(entry);
  const details = (
    <>
      <span className="block truncate text-sm font-medium select-text" data-testid="entry-text">
        {entryText(entry)}
      </span>
      <span className="block truncate text-xs text-muted-foreground">
        {time && (
          <>
            {time}
            {" \u00b7 "}
          </>
        )}
        {`${entry.wordCount} words`}
        {entry.appContext && (
          <>
            {" \u00b7 "}
            {entry.appContext}
          </>
        )}
      </span>
    </>
  );
  const stop = (fn: () => void) => (e: React.MouseEvent) => {
    e.stopPropagation();
    fn();
  };
  return (
    <ListItem
      className={cn("group relative flex items-center gap-3", onOpen && "cursor-pointer")}
      onClick={onOpen ? () => onOpen(entry) : undefined}
      data-testid="history-entry"
      data-entry-id={entry.id}
    >
      <div className="flex size-9 shrink-0 items-center justify-center overflow-hidden rounded-lg bg-muted">
        {icon ? (
          // eslint-disable-next-line @next/next/no-img-element
          <img src={icon} alt={entry.appContext || "App"} className="size-9 object-contain" />
        ) : (
          <FileText className="size-4 text-muted-foreground" aria-hidden />
        )}
      </div>
      {onOpen ? (
        <button
          type="button"
          className="min-w-0 flex-1 rounded-md text-left outline-none focus-visible:ring-2 focus-visible:ring-ring"
          onClick={stop(() => onOpen(entry))}
        >
          {details}
        </button>
      ) : (
        <div className="min-w-0 flex-1">{details}</div>
      )}
      <div
        className="flex shrink-0 items-center divide-x overflow-hidden rounded-full border bg-card opacity-0 shadow-sm transition-opacity group-focus-within:opacity-100 group-hover:opacity-100"
        data-testid="entry-actions"
      >
        <PillButton title="Copy" onClick={stop(() => onCopy(entry))}>
          <Copy aria-hidden />
        </PillButton>
        <PillButton
          title={hasAudio ? "Retranscribe" : "No audio available"}
          disabled={busy || !hasAudio}
          aria-busy={busy}
          onClick={stop(() => onRetranscribe(entry))}
        >
          {busy ? <LoaderCircle className="animate-spin" aria-hidden /> : <RotateCw aria-hidden />}
        </PillButton>
        <PillButton
          title="Delete"
          className="text-red-500 hover:bg-red-500/10 hover:text-red-600"
          onClick={stop(() => onDelete(entry))}
        >
          <Trash2 aria-hidden />
        </PillButton>
      </div>
    </ListItem>
  );
}

export interface HistoryListProps {
  header?: React.ReactNode;
  onEntryClick?: (entry: TranscriptionEntry) => void;
  className?: string;
  scrolls?: boolean;
  sidePadding?: string;
}

// The history, newest first in day groups. It loads when shown and again whenever the core says
// the history changed.
export function HistoryList({ header, onEntryClick, className, scrolls = true, sidePadding = "1.5rem" }: HistoryListProps) {
  const [entries, setEntries] = React.useState<TranscriptionEntry[]>([]);
  const [groups, setGroups] = React.useState<DayGroup[]>([]);
  const [loading, setLoading] = React.useState(true);
  const [, setCopiedId] = React.useState<string | null>(null);
  const [retranscribing, setRetranscribing] = React.useState<string | null>(null);
  const retranscribingRef = React.useRef<string | null>(null);
  // Only the newest load's answer is shown: an older one may arrive after it.
  const loads = React.useRef(0);
  const alive = React.useRef(true);

  const show = React.useCallback((list: TranscriptionEntry[]) => {
    setEntries(list);
    setGroups(groupByDay(list));
  }, []);

  const load = React.useCallback(async () => {
    const n = ++loads.current;
    try {
      const list = await GetTranscriptionHistory();
      if (alive.current && n === loads.current) show(list);
    } catch (err) {
      console.error("Failed to fetch history:", err);
    } finally {
      if (alive.current && n === loads.current) setLoading(false);
    }
  }, [show]);

  const setMark = React.useCallback((id: string | null) => {
    retranscribingRef.current = id;
    setRetranscribing(id);
  }, []);

  React.useEffect(() => {
    alive.current = true;
    load();
    const offChanged = On("history:changed", () => {
      load();
    });
    const offRetranscribed = On("retranscribe:complete", () => {
      setMark(null);
      load();
    });
    return () => {
      alive.current = false;
      offChanged();
      offRetranscribed();
    };
  }, [load, setMark]);

  // The just-copied entry is remembered for a while (nothing draws it in the list).
  const copyTimer = React.useRef<ReturnType<typeof setTimeout> | null>(null);
  React.useEffect(
    () => () => {
      if (copyTimer.current) clearTimeout(copyTimer.current);
    },
    [],
  );

  const onCopy = React.useCallback(async (entry: TranscriptionEntry) => {
    if (!(await copyEntry(entry))) return;
    setCopiedId(entry.id);
    if (copyTimer.current) clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopiedId(null), COPIED_FOR_MS);
  }, []);

  const onRetranscribe = React.useCallback(
    async (entry: TranscriptionEntry) => {
      if (retranscribingRef.current !== null) return;
      setMark(entry.id);
      try {
        let reply = await Retranscribe(entry.id);
        // Far fewer words than the entry holds: the core kept the entry, and the user decides.
        const fewer = fewerWords(reply);
        if (fewer) {
          if (!window.confirm(fewerWordsQuestion(fewer))) return;
          reply = await KeepRetranscription(entry.id);
        }
        if (reply !== RETRANSCRIBED) console.warn("Retranscription refused:", reply);
      } catch (err) {
        console.error("Failed to retranscribe:", err);
      } finally {
        // On success the core has already sent "retranscribe:complete"; clearing here too keeps
        // the button from staying busy should that event be missed.
        if (alive.current && retranscribingRef.current === entry.id) setMark(null);
      }
    },
    [setMark],
  );

  const onDelete = React.useCallback(
    async (entry: TranscriptionEntry) => {
      try {
        await DeleteHistoryEntry(entry.id);
        if (!alive.current) return;
        setEntries((current) => {
          const next = current.filter((e) => e.id !== entry.id);
          setGroups(groupByDay(next));
          return next;
        });
      } catch (err) {
        console.error("Failed to delete entry:", err);
      }
    },
    [],
  );

  const side = { paddingLeft: sidePadding, paddingRight: sidePadding };
  let body: React.ReactNode;
  if (loading) {
    body = (
      <div className="flex flex-col gap-3" data-testid="history-loading">
        {[0, 1, 2].map((i) => (
          <Skeleton key={i} className="h-20 w-full rounded-2xl" />
        ))}
      </div>
    );
  } else if (entries.length === 0) {
    body = (
      <div
        className="flex flex-col items-center justify-center gap-2 rounded-2xl border-2 border-dashed p-10 text-center"
        data-testid="history-empty"
      >
        <Clock className="size-8 text-muted-foreground" aria-hidden />
        <p className="font-medium">No transcriptions yet</p>
        <p className="text-sm text-muted-foreground">Your transcription history will appear here</p>
      </div>
    );
  } else {
    body = (
      <div className="flex flex-col gap-6">
        {groups.map((group) => (
          <section key={group.label} className="flex flex-col gap-2" data-testid="history-group" aria-label={group.label}>
            <h3 className="text-xs font-medium text-muted-foreground">{group.label}</h3>
            <List small className="bg-card">
              {group.entries.map((entry) => (
                <HistoryEntryRow
                  key={entry.id}
                  entry={entry}
                  busy={retranscribing === entry.id}
                  onOpen={onEntryClick}
                  onCopy={onCopy}
                  onRetranscribe={onRetranscribe}
                  onDelete={onDelete}
                />
              ))}
            </List>
          </section>
        ))}
      </div>
    );
  }

  const content = (
    <div className="flex flex-col gap-4" style={side} data-testid="history-list" data-loading={loading}>
      {header}
      {body}
    </div>
  );
  if (!scrolls) return <div className={className}>{content}</div>;
  return <ScrollArea className={cn("h-full", className)}>{content}</ScrollArea>;
}
