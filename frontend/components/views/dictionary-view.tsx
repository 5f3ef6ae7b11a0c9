"use client";

import { BookOpen, Plus, Search, Trash2, X } from "lucide-react";
import * as React from "react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { GetSettings } from "@/lib/bindings/app";
import { SEARCH_FROM_WORDS, addWord, removeWord, shownWords } from "@/lib/history";
import type { Settings } from "@/lib/models";
import { errorText } from "@/lib/settings";
import { saveSettings } from "@/lib/settings-record";

const wordsOf = (s: Settings) => (Array.isArray(s.customWords) ? s.customWords.filter((w) => typeof w === "string") : []);

function Panel({ children, className = "" }: { children: React.ReactNode; className?: string }) {
  return <section className={`flex flex-col gap-4 rounded-2xl border bg-card p-6 ${className}`}>{children}</section>;
}

// Dictionary: the custom words that transcripts are corrected towards.
export function DictionaryView() {
  const [words, setWords] = React.useState<string[]>([]);
  const [typed, setTyped] = React.useState("");
  const [search, setSearch] = React.useState("");
  const [loading, setLoading] = React.useState(true);
  // Why the list could not be read or a change not be saved; the list can only be edited once
  // it was read, so that no save writes over words it never saw.
  const [loadError, setLoadError] = React.useState<string | null>(null);
  const [saveError, setSaveError] = React.useState<string | null>(null);
  const alive = React.useRef(true);
  // The list as last read from or written to the store.
  const stored = React.useRef<string[]>([]);

  React.useEffect(() => {
    alive.current = true;
    GetSettings()
      .then((s) => {
        stored.current = wordsOf(s);
        if (alive.current) setWords(stored.current);
      })
      .catch((err) => {
        console.error("Failed to load settings:", err);
        if (alive.current) setLoadError(`Failed to load settings: ${errorText(err)}`);
      })
      .finally(() => {
        if (alive.current) setLoading(false);
      });
    return () => {
      alive.current = false;
    };
  }, []);
  const editable = !loading && loadError === null;

  // The search box shows only for longer lists; a filter nobody can see is dropped with it.
  const searchable = words.length >= SEARCH_FROM_WORDS;
  React.useEffect(() => {
    if (!searchable) setSearch("");
  }, [searchable]);

  // Shows the new list at once and saves it (the page's settings saves run one after another).
  // Once the last save running has answered, the list shows what is stored: after a failure
  // the list stored before, with the failure. The core keeps a change in memory when only its
  // file could not be written, so it is told that list again first.
  const savesRunning = React.useRef(0);
  const change = async (next: string[]) => {
    setWords(next);
    setSaveError(null);
    savesRunning.current += 1;
    let failed = false;
    try {
      stored.current = wordsOf(await saveSettings({ customWords: next }));
    } catch (err) {
      console.error("Failed to save custom words:", err);
      failed = true;
      if (alive.current) setSaveError(`Failed to save: ${errorText(err)}`);
    } finally {
      savesRunning.current -= 1;
    }
    if (savesRunning.current > 0) return;
    if (failed) {
      const before = stored.current;
      await saveSettings({ customWords: before }).catch(() => {
        // Not written either; the core's record holds the stored list again all the same.
      });
    }
    if (alive.current && savesRunning.current === 0) setWords(stored.current);
  };

  const add = () => {
    if (!editable) return;
    const { words: next, clear } = addWord(words, typed);
    if (clear) setTyped("");
    if (next) void change(next);
  };

  const shown = shownWords(words, searchable ? search : "");
  let list: React.ReactNode;
  if (loading) {
    list = <p className="text-sm text-muted-foreground">Loading...</p>;
  } else if (loadError !== null) {
    list = null;
  } else if (shown.length === 0) {
    list =
      words.length === 0 ? (
        <div className="flex flex-col items-center gap-2 py-8 text-center" data-testid="dictionary-empty">
          <BookOpen className="size-8 text-muted-foreground" aria-hidden />
          <p className="font-medium">No custom words added yet.</p>
          <p className="text-sm text-muted-foreground">Add words above to improve transcription accuracy.</p>
        </div>
      ) : (
        <p className="py-8 text-center text-sm text-muted-foreground" data-testid="dictionary-no-match">
          No words match your search.
        </p>
      );
  } else {
    list = (
      <ul className="flex flex-wrap gap-2" aria-label="Custom words" data-testid="word-list">
        {shown.map((word, i) => (
          <li
            key={`${i}:${word}`}
            className="flex items-center gap-1 rounded-full border bg-muted py-1 pr-1 pl-3 text-sm"
            data-testid="word-chip"
          >
            <span>{word}</span>
            <button
              type="button"
              aria-label={`Remove ${word}`}
              className="flex size-5 items-center justify-center rounded-full text-muted-foreground outline-none hover:bg-gray-200 hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring dark:hover:bg-noxen-700"
              disabled={!editable}
              onClick={() => void change(removeWord(words, word))}
            >
              <X className="size-3" aria-hidden />
            </button>
          </li>
        ))}
      </ul>
    );
  }

  return (
    <div className="mx-auto flex max-w-3xl flex-col gap-6 py-6" data-testid="dictionary-view">
      <div className="flex flex-col gap-1">
        <h1 className="text-2xl font-semibold tracking-tight">Dictionary</h1>
        <p className="text-sm text-muted-foreground">
          Add custom words to improve transcription accuracy for names, technical terms, and domain-specific vocabulary.
        </p>
      </div>

      <Panel>
        <div className="flex flex-col gap-1">
          <h2 className="font-semibold">Add Custom Word</h2>
          <p className="text-sm text-muted-foreground">Words you add will be used to correct similar-sounding transcriptions</p>
        </div>
        <div className="flex gap-2">
          <Input
            value={typed}
            placeholder="e.g., Kubernetes, OpenAI, GPT-4..."
            aria-label="Custom word"
            disabled={!editable}
            onChange={(e) => setTyped(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                add();
              }
            }}
          />
          <Button
            variant="accent"
            className="bg-blue-600 text-white hover:bg-blue-700"
            disabled={!editable || typed.trim() === ""}
            onClick={add}
          >
            <Plus aria-hidden />
            Add
          </Button>
        </div>
      </Panel>

      <Panel>
        <div className="flex items-start justify-between gap-4">
          <div className="flex flex-col gap-1">
            <h2 className="flex items-center gap-2 font-semibold">
              Custom Words
              <Badge variant="secondary" data-testid="word-count">
                {words.length}
              </Badge>
            </h2>
            <p className="text-sm text-muted-foreground">Your custom vocabulary for improved transcription accuracy</p>
          </div>
          {words.length > 0 && (
            <Button
              variant="ghost"
              size="sm"
              className="text-red-500 hover:text-red-600"
              disabled={!editable}
              onClick={() => void change([])}
            >
              <Trash2 aria-hidden />
              Clear All
            </Button>
          )}
        </div>
        {(loadError ?? saveError) && (
          <p role="alert" className="text-sm text-destructive" data-testid="dictionary-error">
            {loadError ?? saveError}
          </p>
        )}
        {searchable && (
          <div className="relative">
            <Search className="pointer-events-none absolute top-1/2 left-3 size-4 -translate-y-1/2 text-muted-foreground" aria-hidden />
            <Input
              type="search"
              value={search}
              placeholder="Search words..."
              aria-label="Search words"
              className="pl-9"
              onChange={(e) => setSearch(e.target.value)}
            />
          </div>
        )}
        {list}
      </Panel>

      <section className="flex flex-col gap-2 rounded-2xl border border-blue-200 bg-blue-50 p-6 text-sm text-blue-900 dark:border-blue-900 dark:bg-blue-950/40 dark:text-blue-200">
        <h2 className="font-semibold">How it works</h2>
        <ul className="list-disc space-y-1 pl-5">
          <li>Words are matched using fuzzy matching (handles typos and similar spellings)</li>
          <li>Phonetic matching catches words that sound similar but are spelled differently</li>
          <li>Great for names, technical terms, product names, and acronyms</li>
          <li>
            Example: Adding &quot;Kubernetes&quot; will correct &quot;Kubernetees&quot; or &quot;Kubernatis&quot;
          </li>
        </ul>
      </section>
    </div>
  );
}
