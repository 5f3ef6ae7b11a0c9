"use client";

import * as DialogPrimitive from "@radix-ui/react-dialog";
import { AlertCircle, AppWindow, ChevronLeft, Loader2, Search, X, Zap } from "lucide-react";
import { motion } from "motion/react";
import { useState } from "react";
import { Button } from "@/components/ui/button";
import { steadyTop } from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { AddAppContext, FindAppByName, SetActiveOverridePersonality } from "@/lib/bindings/app";
import type { AppLookupResult, PersonalityMeta } from "@/lib/models";
import { OVERRIDE_CHOICES } from "@/lib/personalize";
import { cn } from "@/lib/utils";

type Stage = "selection" | "global-override" | "app-specific";

const TITLES: Record<Stage, string> = {
  selection: "Add Context",
  "global-override": "Set Global Override",
  "app-specific": "App-Specific Context",
};

function ChoiceButton({
  icon: Icon,
  title,
  text,
  onClick,
}: {
  icon: typeof Zap;
  title: string;
  text: string;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      className="flex w-full items-center gap-4 rounded-2xl border p-5 text-left outline-none transition-colors hover:bg-muted focus-visible:ring-2 focus-visible:ring-blue-500"
    >
      <span className="flex size-12 shrink-0 items-center justify-center rounded-xl bg-blue-500/10 text-blue-600 dark:text-blue-400">
        <Icon className="size-6" />
      </span>
      <span className="flex flex-col gap-0.5">
        <span className="font-semibold">{title}</span>
        <span className="text-sm text-muted-foreground">{text}</span>
      </span>
    </button>
  );
}

function BackButton({ onClick }: { onClick: () => void }) {
  return (
    <Button variant="ghost" size="sm" className="self-start" onClick={onClick}>
      <ChevronLeft />
      Back
    </Button>
  );
}

// Sets a global override or adds an application found by name. `onChanged` runs after either
// succeeded, before the dialog closes.
export function AddContextDialog({
  open,
  onOpenChange,
  personalityInfo,
  onChanged,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  personalityInfo: Record<string, PersonalityMeta>;
  onChanged: () => Promise<void>;
}) {
  const [stage, setStage] = useState<Stage>("selection");
  const [choice, setChoice] = useState("");
  const [name, setName] = useState("");
  const [found, setFound] = useState<AppLookupResult | null>(null);
  const [searched, setSearched] = useState("");
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState("");

  const clear = () => {
    setStage("selection");
    setChoice("");
    setName("");
    setFound(null);
    setSearched("");
    setSearching(false);
    setError("");
  };
  const setOpen = (o: boolean) => {
    if (!o) clear();
    onOpenChange(o);
  };

  const search = async () => {
    const query = name.trim();
    if (!query || searching) return;
    setFound(null);
    setSearched("");
    setError("");
    setSearching(true);
    try {
      const [record, ok] = await FindAppByName(query);
      if (ok && record.bundleId) setFound(record);
      else setSearched(query);
    } catch (err) {
      console.error("Failed to find app:", err);
      setError("Failed to search for app");
    } finally {
      setSearching(false);
    }
  };

  const setOverride = async () => {
    if (!choice) return;
    try {
      await SetActiveOverridePersonality(choice);
    } catch (err) {
      console.error("Failed to set global override:", err);
      return;
    }
    await onChanged();
    setOpen(false);
  };

  const addApp = async () => {
    if (!found) return;
    try {
      await AddAppContext(found.bundleId);
    } catch (err) {
      console.error("Failed to add app context:", err);
      return;
    }
    await onChanged();
    setOpen(false);
  };

  const choices = OVERRIDE_CHOICES.filter((id) => personalityInfo[id]);

  return (
    <DialogPrimitive.Root open={open} onOpenChange={setOpen}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-50 bg-black/70" />
        <DialogPrimitive.Content
          ref={steadyTop}
          aria-describedby={undefined}
          className="fixed top-1/2 left-1/2 z-50 w-[calc(100%-2rem)] max-w-[520px] -translate-x-1/2 -translate-y-1/2 outline-none"
        >
          <motion.div
            initial={{ opacity: 0, scale: 0.96, y: 8 }}
            animate={{ opacity: 1, scale: 1, y: 0 }}
            transition={{ duration: 0.15 }}
            className="flex flex-col gap-4 rounded-3xl border bg-background p-6 shadow-2xl"
            data-testid="add-context-dialog"
            data-stage={stage}
          >
            <div className="flex items-center justify-between gap-4">
              <DialogPrimitive.Title className="text-lg font-semibold">{TITLES[stage]}</DialogPrimitive.Title>
              <DialogPrimitive.Close
                aria-label="Close"
                className="flex size-8 items-center justify-center rounded-full bg-muted outline-none hover:bg-gray-200 focus-visible:ring-2 focus-visible:ring-blue-500 dark:hover:bg-noxen-700"
              >
                <X className="size-4" />
              </DialogPrimitive.Close>
            </div>

            {stage === "selection" && (
              <div className="flex flex-col gap-3">
                <ChoiceButton
                  icon={Zap}
                  title="Set Global Override"
                  text="Use a personality for all apps, ignoring context detection"
                  onClick={() => setStage("global-override")}
                />
                <ChoiceButton
                  icon={AppWindow}
                  title="App-Specific Context"
                  text="Add a custom personality and prompt for a specific app"
                  onClick={() => setStage("app-specific")}
                />
              </div>
            )}

            {stage === "global-override" && (
              <div className="flex flex-col gap-3">
                <BackButton onClick={() => setStage("selection")} />
                <p className="text-sm text-muted-foreground">Select a personality to override all contexts</p>
                <div className="flex flex-col gap-2" role="group" aria-label="Personality">
                  {choices.map((id) => (
                    <button
                      key={id}
                      type="button"
                      aria-pressed={choice === id}
                      onClick={() => setChoice(id)}
                      className={cn(
                        "flex flex-col rounded-xl border p-3 text-left outline-none transition-colors hover:bg-muted focus-visible:ring-2 focus-visible:ring-blue-500",
                        choice === id && "border-blue-500 ring-1 ring-blue-500",
                      )}
                    >
                      <span className="font-medium">{personalityInfo[id].name || id}</span>
                      <span className="text-sm text-muted-foreground">{personalityInfo[id].description}</span>
                    </button>
                  ))}
                </div>
                <Button variant="accent" disabled={!choice} onClick={setOverride}>
                  Set Override
                </Button>
              </div>
            )}

            {stage === "app-specific" && (
              <div className="flex flex-col gap-3">
                <BackButton onClick={() => setStage("selection")} />
                <Label htmlFor="app-name">Application Name</Label>
                <form
                  className="flex gap-2"
                  onSubmit={(e) => {
                    e.preventDefault();
                    void search();
                  }}
                >
                  <Input
                    id="app-name"
                    value={name}
                    autoComplete="off"
                    placeholder="e.g., Firefox, Slack, Thunderbird"
                    onChange={(e) => {
                      setName(e.target.value);
                      setFound(null);
                      setSearched("");
                      setError("");
                    }}
                  />
                  <Button
                    type="submit"
                    size="icon"
                    variant="secondary"
                    className="size-9 rounded-md"
                    aria-label="Search"
                    disabled={!name.trim() || searching}
                  >
                    {searching ? <Loader2 className="animate-spin" /> : <Search />}
                  </Button>
                </form>
                {found && (
                  <div
                    className="flex items-center gap-3 rounded-xl border border-green-500/40 bg-green-500/10 p-3"
                    data-testid="found-app"
                  >
                    {found.icon && (
                      // eslint-disable-next-line @next/next/no-img-element
                      <img src={found.icon} alt="" className="size-10 rounded-xl" />
                    )}
                    <div className="min-w-0">
                      <div className="truncate font-medium">{found.name}</div>
                      <div className="truncate text-xs text-muted-foreground">{found.bundleId}</div>
                    </div>
                  </div>
                )}
                {(searched || error) && (
                  <div
                    role="alert"
                    className="flex items-center gap-2 rounded-xl border border-red-500/40 bg-red-500/10 p-3 text-sm text-red-600 dark:text-red-400"
                  >
                    <AlertCircle className="size-4 shrink-0" />
                    <span>{error || `No app found matching "${searched}"`}</span>
                  </div>
                )}
                <p className="text-xs text-muted-foreground">
                  After adding the app, you can configure its personality and prompt in the card.
                </p>
                <Button variant="accent" disabled={!found} onClick={addApp}>
                  Add App Context
                </Button>
              </div>
            )}
          </motion.div>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
