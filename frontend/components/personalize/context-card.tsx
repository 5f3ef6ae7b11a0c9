"use client";

import * as DialogPrimitive from "@radix-ui/react-dialog";
import { Plus, RotateCcw, Trash2 } from "lucide-react";
import { motion } from "motion/react";
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { Textarea } from "@/components/ui/textarea";
import {
  GetAppInfoByBundleID,
  GetCategoryPromptSettings,
  ResetCategoryPersonalityPrompt,
  SetCategoryPersonality,
  SetCategoryPersonalityPrompt,
} from "@/lib/bindings/app";
import type { CategoryMeta, PersonalityMeta } from "@/lib/models";
import {
  ORIGINAL,
  canReset,
  commitKind,
  fallbackAppName,
  promptTextFor,
  withoutPrompt,
} from "@/lib/personalize";
import { PersonalityGrid, PersonalityMedia, PersonalityPoster } from "./personality-grid";

// Presses inside these keep an open card open: they belong to pop-ups of their own, or are the
// window's own buttons, which stay above the card.
const POPUP_SELECTOR =
  "[role=listbox],[role=menu],[role=dialog],[role=combobox],select,[data-radix-popper-content-wrapper],[data-window-controls]";

// What a card changes, answered true when the core took it.
export interface CardActions {
  selectPersonality: (id: string) => Promise<boolean>;
  savePrompt: (personality: string, text: string) => Promise<boolean>;
  resetPrompt: (personality: string) => Promise<boolean>;
}

interface ShellProps {
  cardKey: string;
  title: string;
  personalityInfo: Record<string, PersonalityMeta>;
  selected: string;
  customPrompts: Record<string, string> | undefined;
  defaults: Record<string, string> | undefined;
  toneLine: string;
  actions: CardActions;
  open: boolean;
  onOpen: () => void;
  onClose: () => void;
  header?: React.ReactNode;
  footer?: React.ReactNode;
}

// One card of the Personalize grid: a collapsed card with the selected personality's poster
// that opens into a panel with the personality strip and the prompt editor. A prompt being
// edited is saved when the field is left and when the card closes, however it closes.
function ContextCardShell({
  cardKey,
  title,
  personalityInfo,
  selected: storedSelection,
  customPrompts,
  defaults,
  toneLine,
  actions,
  open,
  onOpen,
  onClose,
  header,
  footer,
}: ShellProps) {
  const [selected, setSelected] = useState(storedSelection);
  useEffect(() => setSelected(storedSelection), [storedSelection]);

  // The edit not yet handed to the core, if any; cleared once it is.
  const dirty = useRef<{ personality: string; text: string } | null>(null);

  // The field follows what is stored, except over an edit typed since (an answer to an older
  // save arriving late must not undo it).
  const storedText = promptTextFor(selected, customPrompts, defaults);
  const [text, setText] = useState(storedText);
  useEffect(() => {
    if (!dirty.current) setText(storedText);
  }, [storedText]);
  const latest = useRef({ actions, defaults });
  latest.current = { actions, defaults };

  const commit = useCallback((personality: string, value: string) => {
    dirty.current = null;
    if (personality === ORIGINAL) return;
    const { actions: act, defaults: defs } = latest.current;
    if (commitKind(value, defs?.[personality] ?? "") === "reset") void act.resetPrompt(personality);
    else void act.savePrompt(personality, value);
  }, []);

  const flush = useCallback(() => {
    const edit = dirty.current;
    if (edit) commit(edit.personality, edit.text);
  }, [commit]);

  // A card that goes away (another view chosen, the application removed) keeps what was typed.
  useEffect(() => flush, [flush]);

  const close = () => {
    flush();
    onClose();
  };

  const choose = async (id: string) => {
    if (id === selected) return;
    flush();
    const before = selected;
    setSelected(id);
    if (!(await actions.selectPersonality(id))) setSelected(before);
  };

  const name = personalityInfo[selected]?.name || selected;
  const reset = canReset(selected, customPrompts, defaults);
  const layout = `card-${cardKey}`;
  const titleId = useId();
  const testId = `context-card-${cardKey}`;

  return (
    <>
      <motion.div
        layoutId={layout}
        data-testid={testId}
        data-personality={selected}
        className="group relative cursor-pointer overflow-hidden rounded-2xl border bg-card text-card-foreground shadow-sm"
        onClick={onOpen}
      >
        <motion.div layoutId={`${layout}-image`} className="h-56 overflow-hidden">
          <PersonalityPoster personality={selected} />
        </motion.div>
        <div className="flex items-end justify-between gap-3 p-4">
          <div className="min-w-0">
            <motion.div layoutId={`${layout}-personality`} className="text-xs text-muted-foreground">
              {name}
            </motion.div>
            <motion.h3
              id={titleId}
              layoutId={`${layout}-title`}
              className="truncate text-lg font-semibold"
              data-testid="card-title"
            >
              {title}
            </motion.h3>
          </div>
          <motion.button
            layoutId={`${layout}-button`}
            type="button"
            aria-label="Open card"
            aria-describedby={titleId}
            aria-haspopup="dialog"
            onClick={(e) => {
              e.stopPropagation();
              onOpen();
            }}
            className="flex size-8 shrink-0 items-center justify-center rounded-full bg-muted text-foreground outline-none hover:bg-gray-200 focus-visible:ring-2 focus-visible:ring-blue-500 dark:hover:bg-noxen-700"
          >
            <Plus className="size-4" />
          </motion.button>
        </div>
      </motion.div>

      <DialogPrimitive.Root open={open} onOpenChange={(o) => (o ? onOpen() : close())}>
        <DialogPrimitive.Portal>
          <DialogPrimitive.Overlay asChild>
            <motion.div
              initial={{ opacity: 0 }}
              animate={{ opacity: 1 }}
              className="fixed inset-0 z-40 bg-black/50 backdrop-blur-sm"
            />
          </DialogPrimitive.Overlay>
          {/* Below the window's bar (2.5rem, where the window is too narrow for the sidebar),
              from 640 px with a 4rem top margin. */}
          <div className="pointer-events-none fixed inset-0 z-50 flex justify-center pt-10 sm:pt-16">
            <DialogPrimitive.Content
              asChild
              aria-describedby={undefined}
              onPointerDownOutside={(e) => {
                const target = e.target as Element | null;
                if (target?.closest?.(POPUP_SELECTOR)) e.preventDefault();
              }}
            >
              <motion.div
                layoutId={layout}
                data-testid={`${testId}-open`}
                className="pointer-events-auto flex h-full w-full max-w-[850px] flex-col overflow-y-auto bg-card text-card-foreground shadow-2xl outline-none [scrollbar-width:none] sm:rounded-t-3xl [&::-webkit-scrollbar]:hidden"
              >
                <motion.div layoutId={`${layout}-image`} className="relative h-80 shrink-0">
                  <PersonalityMedia personality={selected} autoPlay className="size-full" />
                  <div className="pointer-events-none absolute inset-x-0 bottom-0 h-24 bg-gradient-to-t from-card to-transparent" />
                </motion.div>
                <div className="flex items-start justify-between gap-4 px-8 pt-2">
                  <div className="min-w-0">
                    <motion.div layoutId={`${layout}-personality`} className="text-sm text-muted-foreground">
                      {name}
                    </motion.div>
                    <DialogPrimitive.Title asChild>
                      <motion.h2 layoutId={`${layout}-title`} className="truncate text-2xl font-semibold">
                        {title}
                      </motion.h2>
                    </DialogPrimitive.Title>
                  </div>
                  <DialogPrimitive.Close asChild>
                    <motion.button
                      layoutId={`${layout}-button`}
                      type="button"
                      aria-label="Close card"
                      className="flex size-10 shrink-0 items-center justify-center rounded-full bg-muted outline-none hover:bg-gray-200 focus-visible:ring-2 focus-visible:ring-blue-500 dark:hover:bg-noxen-700"
                    >
                      <Plus className="size-5 rotate-45" />
                    </motion.button>
                  </DialogPrimitive.Close>
                </div>
                <div className="flex flex-col gap-6 px-8 pt-4 pb-8">
                  {header}
                  <section className="flex flex-col gap-3">
                    <div>
                      <h3 className="text-base font-semibold">Personality</h3>
                      <p className="text-sm text-muted-foreground">{toneLine}</p>
                    </div>
                    <div className="h-[180px] overflow-hidden rounded-xl p-1">
                      <PersonalityGrid selected={selected} onSelect={choose} label="Personality" />
                    </div>
                  </section>
                  <section className="flex flex-col gap-3">
                    <div className="flex items-end justify-between gap-2">
                      <div>
                        <h3 className="text-base font-semibold">Prompt</h3>
                        <p className="text-sm text-muted-foreground">
                          Instructions for the {name} personality
                        </p>
                      </div>
                      {reset && (
                        <Button
                          variant="ghost"
                          size="sm"
                          onClick={async () => {
                            dirty.current = null;
                            const personality = selected;
                            if (await actions.resetPrompt(personality)) setText(defaults?.[personality] ?? "");
                          }}
                        >
                          <RotateCcw />
                          Reset
                        </Button>
                      )}
                    </div>
                    {selected === ORIGINAL ? (
                      <div role="region" aria-label="Prompt editor disabled" className="relative">
                        <Textarea
                          disabled
                          value=""
                          readOnly
                          aria-label="Prompt input disabled for original personality"
                          className="min-h-40 font-mono opacity-40 disabled:opacity-40"
                        />
                        <div className="absolute inset-0 flex items-center justify-center rounded-md backdrop-blur-[2px]">
                          <span className="text-sm font-medium text-muted-foreground">
                            Formatting and rewriting is deactivated
                          </span>
                        </div>
                      </div>
                    ) : (
                      <>
                        <Textarea
                          aria-label="Prompt"
                          data-testid="prompt-input"
                          value={text}
                          placeholder="Enter your custom prompt instructions..."
                          onChange={(e) => {
                            setText(e.target.value);
                            dirty.current = { personality: selected, text: e.target.value };
                          }}
                          onBlur={() => commit(selected, text)}
                          className="min-h-40 resize-y font-mono"
                        />
                        <p className="text-xs text-muted-foreground">
                          Your transcription will be appended after these instructions automatically.
                        </p>
                      </>
                    )}
                  </section>
                  {footer}
                </div>
              </motion.div>
            </DialogPrimitive.Content>
          </div>
        </DialogPrimitive.Portal>
      </DialogPrimitive.Root>
    </>
  );
}

export interface CategoryCardProps {
  categoryKey: string;
  meta: CategoryMeta;
  personalityInfo: Record<string, PersonalityMeta>;
  selected: string;
  customPrompts: Record<string, string> | undefined;
  defaults: Record<string, string> | undefined;
  actions: CardActions;
  open: boolean;
  onOpen: () => void;
  onClose: () => void;
}

export function CategoryCard({ categoryKey, meta, ...rest }: CategoryCardProps) {
  const subject = meta.name ? meta.name.toLowerCase() : "this";
  return (
    <ContextCardShell
      cardKey={categoryKey}
      title={meta.name}
      toneLine={`Choose the tone for ${subject} context`}
      {...rest}
    />
  );
}

// A card of its own for one application: it reads its name, icon and prompt settings itself
// and keeps its own copy of them.
export function AppCard({
  bundleId,
  personalityInfo,
  defaults,
  open,
  onOpen,
  onClose,
  onRemove,
}: {
  bundleId: string;
  personalityInfo: Record<string, PersonalityMeta>;
  defaults: Record<string, string> | undefined;
  open: boolean;
  onOpen: () => void;
  onClose: () => void;
  onRemove: () => void;
}) {
  const key = `app:${bundleId}`;
  const [info, setInfo] = useState<{ name: string; icon: string } | null>(null);
  const [selected, setSelected] = useState(ORIGINAL);
  const [prompts, setPrompts] = useState<Record<string, string> | undefined>(undefined);

  useEffect(() => {
    let alive = true;
    GetAppInfoByBundleID(bundleId)
      .then(([record, found]) => {
        if (!alive) return;
        if (found && record.name) setInfo({ name: record.name, icon: record.icon });
        else setInfo({ name: fallbackAppName(bundleId), icon: "" });
      })
      .catch((err) => {
        console.error("Failed to get app info:", err);
        if (alive) setInfo({ name: fallbackAppName(bundleId), icon: "" });
      });
    GetCategoryPromptSettings(key)
      .then((s) => {
        if (!alive) return;
        setSelected(s.selectedPersonality || ORIGINAL);
        setPrompts(s.customPrompts && Object.keys(s.customPrompts).length > 0 ? s.customPrompts : undefined);
      })
      .catch((err) => console.error("Failed to load app prompt settings:", err));
    return () => {
      alive = false;
    };
  }, [bundleId, key]);

  const actions: CardActions = {
    selectPersonality: async (id) => {
      try {
        await SetCategoryPersonality(key, id);
        setSelected(id);
        return true;
      } catch (err) {
        console.error("Failed to set personality:", err);
        return false;
      }
    },
    savePrompt: async (personality, text) => {
      try {
        await SetCategoryPersonalityPrompt(key, personality, text);
        setPrompts((p) => ({ ...p, [personality]: text }));
        return true;
      } catch (err) {
        console.error("Failed to save prompt:", err);
        return false;
      }
    },
    resetPrompt: async (personality) => {
      try {
        await ResetCategoryPersonalityPrompt(key, personality);
        setPrompts((p) => withoutPrompt(p, personality));
        return true;
      } catch (err) {
        console.error("Failed to reset prompt:", err);
        return false;
      }
    },
  };

  const name = info?.name ?? "";
  const header = (
    <div className="flex items-center gap-3" data-testid="app-row">
      {info?.icon ? (
        // eslint-disable-next-line @next/next/no-img-element
        <img src={info.icon} alt="" className="size-10 rounded-xl" />
      ) : (
        <div className="flex size-10 items-center justify-center rounded-xl bg-muted text-xl" aria-hidden>
          📱
        </div>
      )}
      <div className="min-w-0">
        <div className="truncate font-medium">{name}</div>
        <div className="truncate text-xs text-muted-foreground">{bundleId}</div>
      </div>
    </div>
  );
  const footer = (
    <div>
      <Button variant="ghost" className="text-red-500 hover:text-red-600" onClick={onRemove}>
        <Trash2 />
        Remove App Context
      </Button>
    </div>
  );
  return (
    <ContextCardShell
      cardKey={key}
      title={info ? name : "\u00a0"}
      toneLine={`Choose the tone for ${name || "this app"}`}
      personalityInfo={personalityInfo}
      selected={selected}
      customPrompts={prompts}
      defaults={defaults}
      actions={actions}
      open={open}
      onOpen={onOpen}
      onClose={onClose}
      header={header}
      footer={footer}
    />
  );
}
