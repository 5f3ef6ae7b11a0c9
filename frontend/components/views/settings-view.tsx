"use client";

import { useCallback, useEffect, useRef, useState } from "react";
import { HotkeyRecorder, ShortcutWarning } from "@/components/hotkey-recorder";
import { LanguageSelector } from "@/components/language-selector";
import { ModelRecommendationDialog } from "@/components/model-recommendation-dialog";
import { Button } from "@/components/ui/button";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { Separator } from "@/components/ui/separator";
import { Section, SectionHeader, SettingsGroup, SettingsRow } from "@/components/ui/settings";
import { Switch } from "@/components/ui/switch";
import { ModelManager } from "@/components/views/model-manager";
import {
  CheckLLMStatus,
  GetAppVersion,
  GetCategoryOrder,
  GetDefaultCategory,
  GetDisableAutoContext,
  GetLogFilePath,
  GetModelRecommendation,
  GetModels,
  GetSettings,
  IsPolishEnabled,
  OpenLogFile,
  SetDefaultCategory,
  SetDisableAutoContext,
  SetPolishEnabled,
  ValidateHotkeyDetailed,
} from "@/lib/bindings/app";
import { AppWindow, On } from "@/lib/bridge";
import type { ModelRecommendation, Settings } from "@/lib/models";
import { DEFAULT_HANDS_FREE_HOTKEY, DEFAULT_HOTKEY, displayHotkey, sameCombination } from "@/lib/onboarding";
import { DEFAULT_CATEGORY_ORDER, categoryLabel, errorText } from "@/lib/settings";
import { saveSettings } from "@/lib/settings-record";
import { cn } from "@/lib/utils";

// The offer of the speech model recommended for the new languages; each new recommendation
// opens it again. Its completion calls `onComplete`; closing it only closes it.
function RecommendationEntry({
  recommendation,
  onComplete,
}: {
  recommendation: ModelRecommendation;
  onComplete: () => void;
}) {
  const [open, setOpen] = useState(true);
  useEffect(() => setOpen(true), [recommendation]);
  return (
    <ModelRecommendationDialog
      open={open}
      onOpenChange={setOpen}
      recommendation={recommendation}
      onComplete={onComplete}
    />
  );
}

// What one load of a section came to: still loading, its value, or why it failed.
type Load<T> = { loading: true } | { loading: false; value: T } | { loading: false; error: string };

const loading = { loading: true } as const;

function useLoad<T>(load: () => Promise<T>): [Load<T>, (update: (v: T) => T) => void] {
  const [state, setState] = useState<Load<T>>(loading);
  useEffect(() => {
    let alive = true;
    load().then(
      (value) => alive && setState({ loading: false, value }),
      (err) => {
        console.error("Failed to load settings:", err);
        if (alive) setState({ loading: false, error: errorText(err) });
      },
    );
    return () => {
      alive = false;
    };
    // Each section loads once, when the view is shown.
  }, []);
  const update = useCallback(
    (fn: (v: T) => T) => setState((s) => ("value" in s ? { loading: false, value: fn(s.value) } : s)),
    [],
  );
  return [state, update];
}

const valueOf = <T,>(s: Load<T>): T | undefined => ("value" in s ? s.value : undefined);

// A section's error: a load that failed, or a change that could not be saved.
function SectionError({ testId, text }: { testId: string; text: string | null }) {
  if (!text) return null;
  return (
    <p role="alert" data-testid={testId} className="text-sm text-destructive">
      {text}
    </p>
  );
}

// `fallback`: what an empty field stands for (the core registers it then).
const SHORTCUTS = [
  {
    field: "hotkey",
    id: "push-to-talk",
    title: "Push to Talk",
    description: "Hold to record, release to stop.",
    placeholder: "Ctrl+Shift+Space",
    fallback: DEFAULT_HOTKEY,
  },
  {
    field: "handsFreeHotkey",
    id: "hands-free",
    title: "Hands Free",
    description: "Toggle continuous recording mode.",
    placeholder: "Ctrl+Shift+Enter",
    fallback: DEFAULT_HANDS_FREE_HOTKEY,
  },
] as const;
type Shortcut = (typeof SHORTCUTS)[number];

// Why a new shortcut was not saved (`error`), or the warning the user is asked to confirm before
// it is (`pending`).
interface ShortcutIssue {
  field: Shortcut["field"];
  error?: string;
  pending?: { value: string; warning: string };
}

const FILTERS = [
  {
    field: "filterFillerWords",
    title: "Remove Filler Words",
    description: "Automatically remove um, uh, hmm, and other filler words.",
  },
  {
    field: "collapseStutters",
    title: "Collapse Stutters",
    description: "Remove repeated words like 'I I I think' to 'I think'.",
  },
] as const;

type SavedField = Shortcut["field"] | (typeof FILTERS)[number]["field"];

interface PolishState {
  enabled: boolean;
  installed: boolean;
}

interface ContextState {
  disabled: boolean;
  category: string;
  order: string[];
}

// How the view saves one changed value: `save` stores it, `restore` tells the core the old value
// again after a failed save, `setError` shows the section's error and `failure` starts the line
// the failure is logged with.
interface Saving<V> {
  save: (value: V) => Promise<unknown>;
  restore?: (previous: V) => Promise<void> | void;
  setError: (e: string | null) => void;
  failure: string;
}


// Keeps `section` at the top of its scrolling view while what is above it still loads and
// changes size, until the user scrolls, clicks or types, or a few seconds have passed. Answers
// the function that stops it.
function keepAtTop(section: HTMLElement): () => void {
  const align = () => section.scrollIntoView({ block: "start" });
  align();
  const observer = new ResizeObserver(align);
  if (section.parentElement) observer.observe(section.parentElement);
  const inputs = ["wheel", "touchstart", "pointerdown", "keydown"] as const;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const stop = () => {
    observer.disconnect();
    inputs.forEach((t) => window.removeEventListener(t, stop, true));
    clearTimeout(timer);
  };
  inputs.forEach((t) => window.addEventListener(t, stop, true));
  timer = setTimeout(stop, 5000);
  return stop;
}

// The user's preferences: shortcuts, polishing and context, filters, languages, models, the log.
// Every section loads on its own, so one failed call shows its error where it belongs and the
// rest of the view works.
// `focusShortcut`: open at the Shortcuts section with that field focused (the hotkey banner's
// "Change Shortcut"). `showModels`: a count of requests to open at the AI Models section with
// the keyboard there (the sidebar's "Install AI Model"); 0: none.
export function SettingsView({
  focusShortcut = null,
  showModels = 0,
}: {
  focusShortcut?: { field: "hold" | "handsFree"; n: number } | null;
  showModels?: number;
} = {}) {
  const [record, updateRecord] = useLoad<Settings>(GetSettings);
  const [polish, updatePolish] = useLoad<PolishState>(async () => {
    const [enabled, installed] = await Promise.all([IsPolishEnabled(), CheckLLMStatus()]);
    return { enabled: enabled === true, installed: installed === true };
  });
  const [context, updateContext] = useLoad<ContextState>(async () => {
    const [disabled, category, order] = await Promise.all([
      GetDisableAutoContext(),
      GetDefaultCategory(),
      GetCategoryOrder(),
    ]);
    return {
      disabled: disabled === true,
      category: category || "general",
      order: order.length > 0 ? order : DEFAULT_CATEGORY_ORDER,
    };
  });
  const [version] = useLoad<string>(GetAppVersion);
  const [logPath] = useLoad<string>(GetLogFilePath);

  const [shortcutError, setShortcutError] = useState<string | null>(null);
  const [shortcutIssue, setShortcutIssue] = useState<ShortcutIssue | null>(null);
  const [preferenceError, setPreferenceError] = useState<string | null>(null);
  const [filterError, setFilterError] = useState<string | null>(null);
  const [supportError, setSupportError] = useState<string | null>(null);
  const [recommendation, setRecommendation] = useState<ModelRecommendation | null>(null);
  const [generation, setGeneration] = useState(0);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // The language model finished downloading (polishing may be switched on now) or was removed
  // (polishing is off and cannot be switched on).
  useEffect(() => {
    const recheck = () => {
      Promise.all([IsPolishEnabled(), CheckLLMStatus()])
        .then(
          ([enabled, installed]) =>
            alive.current && updatePolish(() => ({ enabled: enabled === true, installed: installed === true })),
        )
        .catch((err) => console.error("Failed to check AI status:", err));
    };
    const offDownload = On("llm-download-complete", recheck);
    const offDelete = On("llm-delete-complete", recheck);
    const offHotkey = On("settings:hotkey", (ev) => {
      if (typeof ev.data === "string") updateRecord((s) => ({ ...s, hotkey: ev.data as string }));
    });
    return () => {
      offDownload();
      offDelete();
      offHotkey();
    };
  }, [updatePolish, updateRecord]);

  // Shows `value` in `field` of a loaded section at once and saves it. When the save fails, the
  // core is told the old value again (it keeps a change in memory when only the file could not
  // be written) and, while the view is shown, the field goes back and the section shows the
  // error. Without an old value (the section never loaded) nothing is restored or put back.
  const saveChange = async <T, K extends keyof T>(
    update: (fn: (v: T) => T) => void,
    field: K,
    value: T[K],
    previous: T[K] | undefined,
    { save, restore, setError, failure }: Saving<T[K]>,
  ) => {
    update((s) => ({ ...s, [field]: value }));
    setError(null);
    try {
      await save(value);
    } catch (err) {
      console.error(failure, err);
      if (previous !== undefined) await restore?.(previous);
      if (!alive.current) return;
      if (previous !== undefined) update((s) => ({ ...s, [field]: previous }));
      setError(`Failed to save: ${errorText(err)}`);
    }
  };

  // Writes one field into the settings record; the core keeps what was changed elsewhere.
  const storeField = (field: SavedField, value: string | boolean) => saveSettings({ [field]: value });

  // Saves of fields still running: the stored record is shown once the last one has answered,
  // so an earlier save's answer does not draw back a change that a later one is still saving.
  const savesRunning = useRef(0);
  const saveField = (field: SavedField, value: string | boolean, setError: (e: string | null) => void) =>
    saveChange(updateRecord, field, value, valueOf(record)?.[field], {
      save: async (v) => {
        savesRunning.current += 1;
        try {
          const next = await storeField(field, v);
          if (alive.current && savesRunning.current === 1) updateRecord(() => next);
        } finally {
          savesRunning.current -= 1;
        }
      },
      restore: async (v) => {
        try {
          await storeField(field, v);
        } catch {
          // The store could not be written either way; its record holds the old value again.
        }
      },
      setError,
      failure: `Failed to update ${field}:`,
    });

  // A recorded (or cleared) shortcut is checked before it is saved: the combination of the other
  // field, and what the core refuses, are not saved; one the core warns about is saved once the
  // user has seen the warning and chosen to keep it.
  const proposeShortcut = async (f: Shortcut, value: string) => {
    setShortcutIssue(null);
    const other = SHORTCUTS.find((o) => o.field !== f.field) ?? f;
    const otherValue = valueOf(record)?.[other.field] || other.fallback;
    if (sameCombination(value || f.fallback, otherValue)) {
      setShortcutIssue({ field: f.field, error: `${other.title} already uses ${displayHotkey(otherValue)}` });
      return;
    }
    if (value !== "") {
      const check = await ValidateHotkeyDetailed(value).catch((err: unknown) => {
        console.error("Validation error:", err);
        if (alive.current) setShortcutIssue({ field: f.field, error: `Failed to check the shortcut: ${errorText(err)}` });
        return null;
      });
      if (check === null) return;
      if (!alive.current) return;
      if (!check.valid) {
        setShortcutIssue({ field: f.field, error: check.error || `${displayHotkey(value)} cannot be a shortcut` });
        return;
      }
      if (check.warning) {
        setShortcutIssue({ field: f.field, pending: { value, warning: check.warning } });
        return;
      }
    }
    await saveField(f.field, value, setShortcutError);
  };

  const keepShortcut = (f: Shortcut, value: string) => {
    setShortcutIssue(null);
    void saveField(f.field, value, setShortcutError);
  };

  const setPolish = (on: boolean) =>
    saveChange(updatePolish, "enabled", on, valueOf(polish)?.enabled ?? false, {
      save: SetPolishEnabled,
      setError: setPreferenceError,
      failure: "Failed to set polish enabled:",
    });

  // The core is told the old value without waiting for its answer.
  const setAutoContext = (on: boolean) =>
    saveChange(updateContext, "disabled", !on, valueOf(context)?.disabled ?? false, {
      save: SetDisableAutoContext,
      restore: (v) => void SetDisableAutoContext(v).catch(() => {}),
      setError: setPreferenceError,
      failure: "Failed to set auto-context:",
    });

  const setCategory = (category: string) =>
    saveChange(updateContext, "category", category, valueOf(context)?.category ?? "general", {
      save: SetDefaultCategory,
      restore: (v) => void SetDefaultCategory(v).catch(() => {}),
      setError: setPreferenceError,
      failure: "Failed to set default category:",
    });

  // After the languages changed: with automatic model selection, offer the model recommended
  // for them when another one is active.
  const checkRecommendation = async () => {
    try {
      const s = await GetSettings();
      if (!alive.current) return;
      updateRecord(() => s);
      if (s.modelSelectionMode !== "auto") return;
      const [rec, models] = await Promise.all([GetModelRecommendation(), GetModels()]);
      const active = models.find((m) => m.isActive);
      if (alive.current && active && active.name !== rec.modelName) setRecommendation(rec);
    } catch (err) {
      console.error("Failed to check model recommendation:", err);
    }
  };

  const showLog = () => {
    setSupportError(null);
    OpenLogFile().catch((err) => {
      console.error("Failed to open log file:", err);
      if (!alive.current) return;
      // One sentence under the path it points to.
      const text = errorText(err);
      const copy = valueOf(logPath) ? "; copy its path above to open it yourself" : "";
      setSupportError(`${text.charAt(0).toUpperCase()}${text.slice(1)}${copy}.`);
    });
  };


  const settings = valueOf(record);
  const recordBusy = record.loading || settings === undefined;

  // Once the shortcuts can be changed, the field asked for is brought into view and focused.
  const shortcutsRef = useRef<HTMLElement>(null);
  const focusedRequest = useRef(0);
  const [highlighted, setHighlighted] = useState<string | null>(null);
  useEffect(() => {
    if (!focusShortcut || recordBusy || focusedRequest.current === focusShortcut.n) return;
    focusedRequest.current = focusShortcut.n;
    shortcutsRef.current?.scrollIntoView({ block: "start" });
    const id = focusShortcut.field === "handsFree" ? "hands-free" : "push-to-talk";
    document.getElementById(id)?.focus();
    setHighlighted(id);
  }, [focusShortcut, recordBusy]);
  // "Install AI Model": the AI Models section is brought to the top and takes the keyboard focus
  // (Tab goes on to its first control).
  const modelsRef = useRef<HTMLElement>(null);
  useEffect(() => {
    const section = modelsRef.current;
    if (!showModels || !section) return;
    section.focus({ preventScroll: true });
    return keepAtTop(section);
  }, [showModels]);
  // The field stays marked for a moment, so that the eye finds it.
  useEffect(() => {
    if (!highlighted) return;
    const t = setTimeout(() => setHighlighted(null), 4000);
    return () => clearTimeout(t);
  }, [highlighted]);
  const recordError = "error" in record ? `Failed to load settings: ${record.error}` : null;
  const polishValue = valueOf(polish);
  const contextValue = valueOf(context);
  const preferenceLoadError = ["error" in polish ? polish.error : null, "error" in context ? context.error : null]
    .filter(Boolean)
    .join("; ");

  return (
    <div className="mx-auto flex w-full max-w-4xl flex-col gap-8 p-8" data-testid="settings-view">
      <div className="flex flex-col gap-2">
        <h1 className="text-2xl font-semibold tracking-tight">Settings</h1>
        <p className="text-sm text-muted-foreground">Manage your preferences, language, and AI models.</p>
      </div>
      <Separator />

      <Section data-testid="section-shortcuts" aria-label="Shortcuts" ref={shortcutsRef}>
        <SectionHeader title="Shortcuts" description="Configure global hotkeys for recording." />
        <SectionError testId="shortcuts-error" text={recordError ?? shortcutError} />
        <SettingsGroup>
          {SHORTCUTS.map((f) => {
            const issue = shortcutIssue?.field === f.field ? shortcutIssue : null;
            const pending = issue?.pending;
            return (
              <div key={f.field}>
                <SettingsRow title={f.title} description={f.description}>
                  <HotkeyRecorder
                    id={f.id}
                    className={cn(
                      "w-64 shrink-0 rounded-lg",
                      highlighted === f.id && "ring-2 ring-amber-400 ring-offset-2 ring-offset-card",
                    )}
                    name={f.title}
                    // While its warning waits for an answer, the field shows the combination asked
                    // about; "Cancel" brings the stored one back.
                    value={pending?.value ?? settings?.[f.field] ?? ""}
                    placeholder={f.placeholder}
                    disabled={recordBusy}
                    onChange={(v) => void proposeShortcut(f, v)}
                  />
                </SettingsRow>
                {issue?.error && (
                  <p role="alert" data-testid={`${f.id}-error`} className="px-4 pb-4 text-sm text-destructive">
                    {issue.error}
                  </p>
                )}
                {pending && (
                  <div className="px-4 pb-4">
                    <ShortcutWarning testId={`${f.id}-warning`} warning={pending.warning} hotkey={pending.value}>
                      <div className="mt-1 flex gap-2">
                        <Button size="sm" variant="outline" onClick={() => keepShortcut(f, pending.value)}>
                          Use {displayHotkey(pending.value)} Anyway
                        </Button>
                        <Button size="sm" variant="ghost" onClick={() => setShortcutIssue(null)}>
                          Cancel
                        </Button>
                      </div>
                    </ShortcutWarning>
                  </div>
                )}
              </div>
            );
          })}
        </SettingsGroup>
      </Section>

      <Section data-testid="section-preferences" aria-label="Transcription Preferences">
        <SectionHeader title="Transcription Preferences" />
        <SectionError
          testId="preferences-error"
          text={preferenceLoadError ? `Failed to load settings: ${preferenceLoadError}` : preferenceError}
        />
        <SettingsGroup>
          <div>
            <SettingsRow title="Auto-Polish" description="Automatically polish and refine transcriptions using AI.">
              <Switch
                aria-label="Auto-Polish"
                // Drawn off while polishing cannot run, whatever the stored choice.
                checked={polishValue !== undefined && polishValue.installed && polishValue.enabled}
                disabled={polish.loading || !polishValue?.installed}
                onCheckedChange={setPolish}
              />
            </SettingsRow>
            {polishValue && !polishValue.installed && (
              <p className="px-4 pb-4 text-xs text-amber-600 dark:text-amber-500" data-testid="polish-note">
                Download the AI Polish model below to enable this feature.
              </p>
            )}
          </div>
          <SettingsRow
            title="Auto-detect App Context"
            description="Automatically choose prompt style based on the active app."
          >
            <Switch
              aria-label="Auto-detect App Context"
              checked={!(contextValue?.disabled ?? false)}
              disabled={context.loading || contextValue === undefined}
              onCheckedChange={setAutoContext}
            />
          </SettingsRow>
          {contextValue?.disabled && (
            <SettingsRow title="Default Context" description="Prompt style to use for all apps.">
              <Select value={contextValue.category} onValueChange={setCategory}>
                <SelectTrigger className="w-[140px]" aria-label="Default Context">
                  <SelectValue />
                </SelectTrigger>
                <SelectContent>
                  {contextValue.order.map((key) => (
                    <SelectItem key={key} value={key}>
                      {categoryLabel(key)}
                    </SelectItem>
                  ))}
                </SelectContent>
              </Select>
            </SettingsRow>
          )}
        </SettingsGroup>
      </Section>

      <Section data-testid="section-filters" aria-label="Text Filtering">
        <SectionHeader
          title="Text Filtering"
          description="Clean up transcription output by removing filler words and stutters."
        />
        <SectionError testId="filters-error" text={recordError ?? filterError} />
        <SettingsGroup>
          {FILTERS.map((f) => (
            <SettingsRow key={f.field} title={f.title} description={f.description}>
              <Switch
                aria-label={f.title}
                checked={settings?.[f.field] ?? false}
                disabled={recordBusy}
                onCheckedChange={(on) => saveField(f.field, on, setFilterError)}
              />
            </SettingsRow>
          ))}
        </SettingsGroup>
      </Section>

      <Section data-testid="section-language" aria-label="Language">
        <SectionHeader
          title="Language"
          description="Select the default language for transcription."
        />
        <SettingsGroup className="p-4">
          <LanguageSelector onSave={checkRecommendation} />
        </SettingsGroup>
      </Section>

      <Section
        data-testid="section-models"
        aria-label="AI Models"
        ref={modelsRef}
        tabIndex={-1}
        className="scroll-mt-2 outline-none"
      >
        <SectionHeader
          title="AI Models"
          description="Manage the local AI models used for transcription and polishing. These run entirely on your device."
        />
        <ModelManager key={generation} />
        {recommendation && (
          <RecommendationEntry
            recommendation={recommendation}
            onComplete={() => {
              setRecommendation(null);
              setGeneration((g) => g + 1);
            }}
          />
        )}
      </Section>

      <Section data-testid="section-support" aria-label="Support">
        <SectionHeader title="Support" description="Troubleshooting and diagnostics." />
        <SettingsGroup>
          <div>
            <SettingsRow title="Log File" description="Open the application log file for troubleshooting.">
              <Button variant="outline" size="sm" onClick={showLog} disabled={valueOf(logPath) === ""}>
                Show Log File
              </Button>
            </SettingsRow>
            <p className="px-4 pb-4 text-xs text-muted-foreground" data-testid="log-path">
              {"error" in logPath ? (
                `Failed to load the log file's path: ${logPath.error}`
              ) : valueOf(logPath) === "" ? (
                "Velto keeps no log file: its logs folder could not be created."
              ) : (
                <code
                  aria-label="Log file path"
                  className="select-text break-all rounded bg-muted px-1.5 py-0.5 font-mono text-foreground"
                >
                  {valueOf(logPath) ?? ""}
                </code>
              )}
            </p>
            {supportError && (
              <p role="alert" data-testid="support-error" className="px-4 pb-4 text-sm text-destructive">
                {supportError}
              </p>
            )}
          </div>
          <SettingsRow
            title="Quit Velto"
            description="Stop Velto and its shortcuts (Ctrl+Q). Closing the window keeps Velto running; start velto again to bring the window back."
          >
            <Button variant="outline" size="sm" onClick={AppWindow.quit}>
              Quit Velto
            </Button>
          </SettingsRow>
        </SettingsGroup>
      </Section>

      <p className="text-center text-xs text-muted-foreground/70" data-testid="app-version">
        {"error" in version ? "" : `Version ${valueOf(version) ?? ""}`}
      </p>
    </div>
  );
}
