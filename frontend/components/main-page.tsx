"use client";

import { RefreshCw } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { HotkeyHealthBanner } from "@/components/hotkey-health-banner";
import { OnboardingWizard } from "@/components/onboarding/wizard";
import { ModelRecommendationDialog } from "@/components/model-recommendation-dialog";
import { AppSidebar, SidebarInset, SidebarProvider, type ViewId } from "@/components/sidebar";
import { DictionaryView } from "@/components/views/dictionary-view";
import { HomeView } from "@/components/views/home-view";
import { PersonalizeView } from "@/components/personalize/personalize-view";
import { SpeechModelBanner } from "@/components/speech-model-banner";
import { SettingsView } from "@/components/views/settings-view";
import { Button } from "@/components/ui/button";
import { TranscriptionsView } from "@/components/views/transcriptions-view";
import { WindowBar } from "@/components/window-chrome";
import { CompleteOnboarding, IsOnboardingComplete, NeedsModelMigration } from "@/lib/bindings/app";
import type { ModelRecommendation } from "@/lib/models";
import { pressHidesTitles } from "@/lib/press-hides-title";
import { handleSelectAll } from "@/lib/select-all";
import { errorText } from "@/lib/settings";

type Phase = "waiting" | "check-failed" | "wizard" | "main";

// The onboarding check is asked this many times, this far apart, before the page gives up and
// offers to try again: a failed check says nothing about whether the user finished the first
// run, so it never starts the wizard.
const ONBOARDING_CHECK_ATTEMPTS = 3;
const ONBOARDING_CHECK_RETRY_MS = 1000;

const padded = "px-6 pt-2";

// Which shortcut field the Settings view is opened at (by the hotkey banner); `n` tells two
// requests for the same field apart.
type ShortcutFocus = { field: "hold" | "handsFree"; n: number } | null;

function CurrentView({
  view,
  shortcutFocus,
  modelsRequest,
}: {
  view: ViewId;
  shortcutFocus: ShortcutFocus;
  modelsRequest: number;
}) {
  switch (view) {
    case "history":
      return <HomeView />;
    case "transcriptions":
      return <TranscriptionsView />;
    case "dictionary":
      return (
        <div className={padded}>
          <DictionaryView />
        </div>
      );
    case "context-routing":
      return (
        <div className={padded}>
          <PersonalizeView />
        </div>
      );
    case "settings":
      return (
        <div className={padded}>
          <SettingsView focusShortcut={shortcutFocus} showModels={modelsRequest} />
        </div>
      );
  }
}

const VIEWS: readonly ViewId[] = ["history", "transcriptions", "dictionary", "context-routing", "settings"];

// The view named by the page's address (its fragment, "#settings"), or Home. The page keeps the
// view it shows there, so that a page loaded again after its web process ended or stopped
// answering comes back on the same view.
function viewOfAddress(): ViewId {
  const named = window.location.hash.slice(1);
  return VIEWS.find((v) => v === named) ?? "history";
}

// The main window: the first run until onboarding is complete, then the sidebar and the views.
export default function MainPage() {
  const [phase, setPhase] = useState<Phase>("waiting");
  const [view, setView] = useState<ViewId>(viewOfAddress);
  const [shortcutFocus, setShortcutFocus] = useState<ShortcutFocus>(null);
  // Counts the requests to open Settings at its AI models ("Install AI Model"); 0: none.
  const [modelsRequest, setModelsRequest] = useState(0);
  const select = useCallback((v: ViewId) => {
    setShortcutFocus(null);
    setModelsRequest(0);
    setView(v);
  }, []);
  const installModel = useCallback(() => {
    setShortcutFocus(null);
    setModelsRequest((n) => n + 1);
    setView("settings");
  }, []);
  const changeShortcut = useCallback((field: "hold" | "handsFree") => {
    setShortcutFocus((f) => ({ field, n: (f?.n ?? 0) + 1 }));
    setModelsRequest(0);
    setView("settings");
  }, []);
  // The recommendation of the start-up migration check, kept while its dialog is open or was
  // closed without an answer; forgotten when the dialog completes.
  const [migration, setMigration] = useState<ModelRecommendation | null>(null);
  const [migrationOpen, setMigrationOpen] = useState(false);

  const [checkError, setCheckError] = useState("");
  // Incremented by "Retry" to run the check once more.
  const [checkRun, setCheckRun] = useState(0);

  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const check = (attempt: number) => {
      IsOnboardingComplete()
        .then((done) => {
          console.info(`velto: main window shows ${done ? "the main layout" : "the first run"}`);
          if (alive) setPhase(done ? "main" : "wizard");
        })
        .catch((err) => {
          console.error("Failed to check onboarding:", err);
          if (!alive) return;
          if (attempt < ONBOARDING_CHECK_ATTEMPTS) {
            timer = setTimeout(() => check(attempt + 1), ONBOARDING_CHECK_RETRY_MS);
          } else {
            setCheckError(errorText(err));
            setPhase("check-failed");
          }
        });
    };
    check(1);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [checkRun]);

  const retryCheck = () => {
    setPhase("waiting");
    setCheckError("");
    setCheckRun((n) => n + 1);
  };

  // Ctrl+A outside a field selects no more than the text the user is in.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => void handleSelectAll(e);
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // A tooltip goes at the click on its control.
  useEffect(() => pressHidesTitles(document), []);

  // Which view is shown, for the log and in the page's address.
  useEffect(() => {
    if (phase !== "main") return;
    console.info(`velto: view ${view} shown`);
    window.history.replaceState(window.history.state, "", `#${view}`);
  }, [phase, view]);

  // Which faces the first page drawn has loaded, for the log.
  const drawn = phase !== "waiting";
  useEffect(() => {
    if (!drawn) return;
    document.fonts?.ready.then(() => {
      const loaded = [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family);
      console.info(`velto: fonts loaded: ${[...new Set(loaded)].join(", ") || "none"}`);
    });
  }, [drawn]);

  // Once the main layout shows: offer the recommended speech model when the core says so.
  useEffect(() => {
    if (phase !== "main") return;
    let alive = true;
    NeedsModelMigration()
      .then(([needed, rec]) => {
        if (alive && needed === true && rec) {
          setMigration(rec);
          setMigrationOpen(true);
        }
      })
      .catch((err) => console.error("Failed to check model migration:", err));
    return () => {
      alive = false;
    };
  }, [phase]);

  const finishWizard = useCallback(async () => {
    try {
      await CompleteOnboarding();
      setPhase("main");
    } catch (err) {
      // The wizard stays on its last step; its button may be pressed again.
      console.error("Failed to complete onboarding:", err);
    }
  }, []);

  if (phase === "waiting") {
    return (
      <div className="fixed inset-0 bg-background" data-testid="starting">
        <WindowBar />
      </div>
    );
  }
  if (phase === "check-failed") {
    return (
      <div className="fixed inset-0 flex flex-col bg-background text-foreground" data-testid="check-failed">
        <WindowBar />
        <div role="alert" className="flex flex-1 flex-col items-center justify-center gap-4 p-6 text-center">
          <h1 className="text-xl font-semibold tracking-tight">Velto could not start</h1>
          <p className="max-w-md text-sm text-muted-foreground">
            Could not read whether setup is complete: {checkError}
          </p>
          <Button onClick={retryCheck}>
            <RefreshCw />
            Retry
          </Button>
        </div>
      </div>
    );
  }
  if (phase === "wizard") return <OnboardingWizard onComplete={finishWizard} />;
  return (
    <div className="h-full w-full overflow-hidden rounded-2xl bg-sidebar" data-testid="main-layout">
      <SidebarProvider>
        <AppSidebar view={view} onSelect={select} onInstallModel={installModel} />
        <SidebarInset>
          <HotkeyHealthBanner onChangeShortcut={changeShortcut} />
          <SpeechModelBanner />
          <div className="view-scroller min-h-0 flex-1 overflow-y-auto" key={view} data-testid={`view-${view}`}>
            <CurrentView view={view} shortcutFocus={shortcutFocus} modelsRequest={modelsRequest} />
          </div>
        </SidebarInset>
      </SidebarProvider>
      {migration && (
        <ModelRecommendationDialog
          open={migrationOpen}
          onOpenChange={setMigrationOpen}
          recommendation={migration}
          onComplete={() => setMigration(null)}
        />
      )}
    </div>
  );
}
