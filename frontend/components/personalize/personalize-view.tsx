"use client";

import { Plus, Sparkles, X, Zap } from "lucide-react";
import { motion } from "motion/react";
import { useCallback, useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { Skeleton } from "@/components/ui/skeleton";
import {
  GetActiveOverridePersonality,
  GetAllAppContexts,
  RemoveAppContext,
  ResetCategoryPersonalityPrompt,
  SetActiveOverridePersonality,
  SetCategoryPersonality,
  SetCategoryPersonalityPrompt,
} from "@/lib/bindings/app";
import {
  capitalised,
  cachedContext,
  loadContextData,
  selectedOf,
  storeContext,
  withoutPrompt,
  type ContextData,
} from "@/lib/personalize";
import { prefetchPersonalityAnimations } from "@/lib/animation-cache";
import { AddContextDialog } from "./add-context-dialog";
import { AppCard, CategoryCard, type CardActions } from "./context-card";

// The personality animations are fetched once the page that holds this view is idle.
if (typeof window !== "undefined") prefetchPersonalityAnimations();

function GlobalOverrideBanner({ personality, onDeactivate }: { personality: string; onDeactivate: () => void }) {
  return (
    <motion.div
      initial={{ opacity: 0, y: 8 }}
      animate={{ opacity: 1, y: 0 }}
      transition={{ duration: 0.4 }}
      className="rounded-3xl bg-gradient-to-r from-blue-500 to-indigo-500 p-[2px]"
      data-testid="override-banner"
    >
      <div className="flex items-center gap-3 rounded-[calc(1.5rem-2px)] bg-white/90 p-4 dark:bg-noxen-900/90">
        <span className="flex size-10 items-center justify-center rounded-full bg-blue-500 text-white">
          <Zap className="size-5" />
        </span>
        <span className="font-semibold">{capitalised(personality)}</span>
        <span className="rounded-full bg-blue-500/15 px-2.5 py-0.5 text-xs font-medium text-blue-600 dark:text-blue-400">
          Global Override
        </span>
        <Button variant="ghost" size="sm" className="ml-auto" onClick={onDeactivate}>
          <X />
          Deactivate
        </Button>
      </div>
    </motion.div>
  );
}

function AddContextTile({ onClick }: { onClick: () => void }) {
  return (
    <button
      type="button"
      onClick={onClick}
      className="flex min-h-40 flex-col items-center justify-center gap-3 rounded-2xl border-2 border-dashed text-muted-foreground outline-none transition-transform hover:-translate-y-0.5 focus-visible:ring-2 focus-visible:ring-blue-500"
    >
      <span className="flex size-10 items-center justify-center rounded-full bg-muted">
        <Plus className="size-5" />
      </span>
      <span className="font-medium">Add Context</span>
    </button>
  );
}

function LoadingBlocks() {
  return (
    <div className="mx-auto flex max-w-3xl flex-col gap-8 p-8" data-testid="personalize-loading">
      <Skeleton className="h-8 w-48" />
      <Skeleton className="h-4 w-96 max-w-full" />
      <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-3">
        {Array.from({ length: 5 }, (_, i) => (
          <Skeleton key={i} className="h-[340px]" />
        ))}
      </div>
    </div>
  );
}

// How dictated text is polished: a card per prompt category and per application with its own
// settings, each with a personality and its prompt, and the global override.
export function PersonalizeView() {
  const [data, setData] = useState<ContextData | null>(() => cachedContext());
  const [openKey, setOpenKey] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    loadContextData().then((loaded) => {
      if (!alive.current) return;
      storeContext(loaded);
      setData(loaded);
    });
    return () => {
      alive.current = false;
    };
  }, []);

  // Every change is applied to the view and to the page's cache together.
  const update = useCallback((change: (d: ContextData) => ContextData) => {
    const current = cachedContext();
    if (!current) return;
    const next = change(current);
    storeContext(next);
    if (alive.current) setData(next);
  }, []);

  const categoryActions = useCallback(
    (key: string): CardActions => ({
      selectPersonality: async (id) => {
        try {
          await SetCategoryPersonality(key, id);
        } catch (err) {
          console.error("Failed to set personality:", err);
          return false;
        }
        update((d) => ({
          ...d,
          categorySettings: {
            ...d.categorySettings,
            [key]: { customPrompts: d.categorySettings[key]?.customPrompts ?? {}, selectedPersonality: id },
          },
        }));
        return true;
      },
      savePrompt: async (personality, text) => {
        try {
          await SetCategoryPersonalityPrompt(key, personality, text);
        } catch (err) {
          console.error("Failed to save prompt:", err);
          return false;
        }
        update((d) => {
          const s = d.categorySettings[key];
          return {
            ...d,
            categorySettings: {
              ...d.categorySettings,
              [key]: {
                selectedPersonality: s?.selectedPersonality ?? "",
                customPrompts: { ...s?.customPrompts, [personality]: text },
              },
            },
          };
        });
        return true;
      },
      resetPrompt: async (personality) => {
        try {
          await ResetCategoryPersonalityPrompt(key, personality);
        } catch (err) {
          console.error("Failed to reset prompt:", err);
          return false;
        }
        update((d) => {
          const s = d.categorySettings[key];
          if (!s) return d;
          const rest = withoutPrompt(s.customPrompts, personality);
          return {
            ...d,
            categorySettings: { ...d.categorySettings, [key]: { ...s, customPrompts: rest ?? {} } },
          };
        });
        return true;
      },
    }),
    [update],
  );

  const removeApp = async (bundleId: string) => {
    try {
      await RemoveAppContext(bundleId);
    } catch (err) {
      console.error("Failed to remove app context:", err);
      return;
    }
    setOpenKey((k) => (k === `app:${bundleId}` ? null : k));
    update((d) => {
      const rest = { ...d.appContexts };
      delete rest[bundleId];
      return { ...d, appContexts: rest };
    });
  };

  const deactivate = async () => {
    try {
      await SetActiveOverridePersonality("");
    } catch (err) {
      console.error("Failed to deactivate override:", err);
      return;
    }
    update((d) => ({ ...d, activeOverridePersonality: "" }));
  };

  const reloadOverrideAndApps = async () => {
    try {
      const [override, apps] = await Promise.all([GetActiveOverridePersonality(), GetAllAppContexts()]);
      update((d) => ({ ...d, activeOverridePersonality: override ?? "", appContexts: apps ?? {} }));
    } catch (err) {
      console.error("Failed to load override/contexts:", err);
    }
  };

  if (!data) return <LoadingBlocks />;

  const cardProps = (key: string) => ({
    open: openKey === key,
    onOpen: () => setOpenKey(key),
    onClose: () => setOpenKey((k) => (k === key ? null : k)),
  });
  const generalDefaults = data.defaultPersonalityPrompts.general;

  return (
    <div className="mx-auto flex max-w-3xl flex-col gap-8 p-8" data-testid="personalize">
      <div className="flex flex-col gap-2">
        <h1 className="text-3xl font-semibold tracking-tight">Context Routing</h1>
        <p className="text-muted-foreground">
          Choose an AI personality for each app context to customize how Velto polishes your transcriptions.
        </p>
      </div>

      {data.activeOverridePersonality && (
        <GlobalOverrideBanner personality={data.activeOverridePersonality} onDeactivate={deactivate} />
      )}

      <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-3" data-testid="context-grid">
        {data.categoryOrder
          .filter((key) => data.categoryInfo[key])
          .map((key) => {
            const s = data.categorySettings[key];
            return (
              <CategoryCard
                key={key}
                categoryKey={key}
                meta={data.categoryInfo[key]}
                personalityInfo={data.personalityInfo}
                selected={selectedOf(s)}
                customPrompts={s?.customPrompts}
                defaults={data.defaultPersonalityPrompts[key]}
                actions={categoryActions(key)}
                {...cardProps(key)}
              />
            );
          })}
        {Object.keys(data.appContexts).map((bundleId) => (
          <AppCard
            key={bundleId}
            bundleId={bundleId}
            personalityInfo={data.personalityInfo}
            defaults={generalDefaults}
            onRemove={() => void removeApp(bundleId)}
            {...cardProps(`app:${bundleId}`)}
          />
        ))}
        <AddContextTile onClick={() => setAdding(true)} />
      </div>

      <div className="flex flex-col gap-3 rounded-2xl border border-blue-200 bg-blue-50 p-5 text-sm dark:border-blue-900/60 dark:bg-blue-950/30">
        <div className="flex items-center gap-2 font-semibold text-blue-700 dark:text-blue-300">
          <Sparkles className="size-4" />
          How it works
        </div>
        <ol className="flex flex-col gap-1.5 text-blue-900/80 dark:text-blue-100/80">
          <li>
            <span className="font-semibold">1.</span> Velto detects which app you&apos;re using and automatically picks
            the matching context
          </li>
          <li>
            <span className="font-semibold">2.</span> Each context has a personality that shapes the tone of polished
            text
          </li>
          <li>
            <span className="font-semibold">3.</span> Set a global override to use one personality everywhere, or add
            app-specific contexts
          </li>
        </ol>
      </div>

      <AddContextDialog
        open={adding}
        onOpenChange={setAdding}
        personalityInfo={data.personalityInfo}
        onChanged={reloadOverrideAndApps}
      />
    </div>
  );
}
