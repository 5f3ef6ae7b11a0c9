"use client";

import { BookOpen, Plus, Search, Trash2, X } from "lucide-react";
import * as React from "react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { GetSettings, UpdateSettings } from "@/lib/bindings/app";
import { SEARCH_FROM_WORDS, addWord, removeWord, shownWords } from "@/lib/history";

// Writes the word list into the settings as stored now, so that changes made elsewhere in the
// meantime are kept.
async function saveWords(words: string[]) {
  try {
    const settings = await GetSettings();
    await UpdateSettings({ ...settings, customWords: words });
  } catch (err) {
    console.error("Failed to save custom words:", err);
  }
}

function Panel({ children, className = "" }: { children: React.ReactNode; className?: string }) {
  return <section className={`flex flex-col gap-4 rounded-2xl border bg-card p-6 ${className}`}>{children}</section>;
}

// Dictionary: the custom words that transcripts are corrected towards.
export function DictionaryView() {
  const [words, setWords] = React.useState<string[]>([]);
  const [typed, setTyped] = React.useState("");
  const [search, setSearch] = React.useState("");
  const [loading, setLoading] = React.useState(true);

  React.useEffect(() => {
    let alive = true;
    GetSettings()
      .then((s) => {
        if (alive) setWords(Array.isArray(s.customWords) ? s.customWords.filter((w) => typeof w === "string") : []);
      })
      .catch((err) => console.error("Failed to load settings:", err))
      .finally(() => {
        if (alive) setLoading(false);
      });
    return () => {
      alive = false;
    };
  }, []);

  // The search box shows only for longer lists; a filter nobody can see is dropped with it.
  const searchable = words.length >= SEARCH_FROM_WORDS;
  React.useEffect(() => {
    if (!searchable) setSearch("");
  }, [searchable]);

  // Saves run one after another, so a later list is never overwritten by an earlier one.
  const saving = React.useRef<Promise<void>>(Promise.resolve());
  const change = (next: string[]) => {
    setWords(next);
    saving.current = saving.current.then(() => saveWords(next));
  };

  const add = () => {
    const { words: next, clear } = addWord(words, typed);
    if (clear) setTyped("");
    if (next) change(next);
  };

  const shown = shownWords(words, searchable ? search : "");
  let list: React.ReactNode;
  if (loading) {
    list = <p className="text-sm text-muted-foreground">Loading...</p>;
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
              onClick={() => change(removeWord(words, word))}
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
            disabled={typed.trim() === ""}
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
            <Button variant="ghost" size="sm" className="text-red-500 hover:text-red-600" onClick={() => change([])}>
              <Trash2 aria-hidden />
              Clear All
            </Button>
          )}
        </div>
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
