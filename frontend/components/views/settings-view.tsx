"use client";

import { useCallback, useEffect, useRef, useState } from "react";
import { HotkeyRecorder } from "@/components/hotkey-recorder";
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
  GetModelRecommendation,
  GetModels,
  GetSettings,
  IsPolishEnabled,
  OpenLogFile,
  SetDefaultCategory,
  SetDisableAutoContext,
  SetPolishEnabled,
  UpdateSettings,
} from "@/lib/bindings/app";
import { On } from "@/lib/bridge";
import type { ModelRecommendation, Settings } from "@/lib/models";
import { DEFAULT_CATEGORY_ORDER, categoryLabel, errorText } from "@/lib/settings";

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

const SHORTCUTS = [
  {
    field: "hotkey",
    id: "push-to-talk",
    title: "Push to Talk",
    description: "Hold to record, release to stop.",
    placeholder: "Ctrl+Shift+Space",
  },
  {
    field: "handsFreeHotkey",
    id: "hands-free",
    title: "Hands Free",
    description: "Toggle continuous recording mode.",
    placeholder: "Ctrl+Shift+Enter",
  },
] as const;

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

type SavedField = (typeof SHORTCUTS)[number]["field"] | (typeof FILTERS)[number]["field"];

interface PolishState {
  enabled: boolean;
  installed: boolean;
}

interface ContextState {
  disabled: boolean;
  category: string;
  order: string[];
}


// The user's preferences: shortcuts, polishing and context, filters, languages, models, the log.
// Every section loads on its own, so one failed call shows its error where it belongs and the
// rest of the view works.
export function SettingsView() {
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

  const [shortcutError, setShortcutError] = useState<string | null>(null);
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

  // Saves one field of the settings record, read afresh so that changes made elsewhere stay.
  // When the save fails the field goes back to the stored value: the core is told the old value
  // again (it keeps a change in memory when only the file could not be written), and the
  // section shows the error.
  const saveField = async (
    field: SavedField,
    value: string | boolean,
    setError: (e: string | null) => void,
  ) => {
    const previous = valueOf(record)?.[field];
    updateRecord((s) => ({ ...s, [field]: value }));
    setError(null);
    try {
      const current = await GetSettings();
      const next = { ...current, [field]: value };
      await UpdateSettings(next);
      if (alive.current) updateRecord(() => next);
    } catch (err) {
      console.error(`Failed to update ${field}:`, err);
      if (previous !== undefined) {
        try {
          const current = await GetSettings();
          await UpdateSettings({ ...current, [field]: previous });
        } catch {
          // The store could not be written either way; its record holds the old value again.
        }
      }
      if (!alive.current) return;
      if (previous !== undefined) updateRecord((s) => ({ ...s, [field]: previous }));
      setError(`Failed to save: ${errorText(err)}`);
    }
  };

  const setPolish = (on: boolean) => {
    const previous = valueOf(polish)?.enabled ?? false;
    updatePolish((p) => ({ ...p, enabled: on }));
    setPreferenceError(null);
    SetPolishEnabled(on).catch((err) => {
      console.error("Failed to set polish enabled:", err);
      if (!alive.current) return;
      updatePolish((p) => ({ ...p, enabled: previous }));
      setPreferenceError(`Failed to save: ${errorText(err)}`);
    });
  };

  const setAutoContext = (on: boolean) => {
    const previous = valueOf(context)?.disabled ?? false;
    updateContext((c) => ({ ...c, disabled: !on }));
    setPreferenceError(null);
    SetDisableAutoContext(!on).catch((err) => {
      console.error("Failed to set auto-context:", err);
      SetDisableAutoContext(previous).catch(() => {});
      if (!alive.current) return;
      updateContext((c) => ({ ...c, disabled: previous }));
      setPreferenceError(`Failed to save: ${errorText(err)}`);
    });
  };

  const setCategory = (category: string) => {
    const previous = valueOf(context)?.category ?? "general";
    updateContext((c) => ({ ...c, category }));
    setPreferenceError(null);
    SetDefaultCategory(category).catch((err) => {
      console.error("Failed to set default category:", err);
      SetDefaultCategory(previous).catch(() => {});
      if (!alive.current) return;
      updateContext((c) => ({ ...c, category: previous }));
      setPreferenceError(`Failed to save: ${errorText(err)}`);
    });
  };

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
      if (alive.current) setSupportError(`Failed to open the log file: ${errorText(err)}`);
    });
  };

  const settings = valueOf(record);
  const recordBusy = record.loading || settings === undefined;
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

      <Section data-testid="section-shortcuts" aria-label="Shortcuts">
        <SectionHeader title="Shortcuts" description="Configure global hotkeys for recording." />
        <SectionError testId="shortcuts-error" text={recordError ?? shortcutError} />
        <SettingsGroup>
          {SHORTCUTS.map((f) => (
            <SettingsRow key={f.field} title={f.title} description={f.description}>
              <HotkeyRecorder
                id={f.id}
                className="w-64 shrink-0"
                name={f.title}
                value={settings?.[f.field] ?? ""}
                placeholder={f.placeholder}
                disabled={recordBusy}
                onChange={(v) => saveField(f.field, v, setShortcutError)}
              />
            </SettingsRow>
          ))}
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
                className="data-[state=checked]:bg-purple-600 dark:data-[state=checked]:bg-purple-600"
                checked={polishValue?.enabled ?? true}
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
              className="data-[state=checked]:bg-blue-600 dark:data-[state=checked]:bg-blue-600"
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

      <Section data-testid="section-models" aria-label="AI Models">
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
        <SectionError testId="support-error" text={supportError} />
        <SettingsGroup>
          <SettingsRow title="Log File" description="Open the application log file for troubleshooting.">
            <Button variant="outline" size="sm" onClick={showLog}>
              Show Log File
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
