"use client";

import { Check, Globe, Plus, Search, X } from "lucide-react";
import { useEffect, useState } from "react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Switch } from "@/components/ui/switch";
import { GetSettings } from "@/lib/bindings/app";
import { flagOf, flagOfName, searchLanguages, toggleLanguage } from "@/lib/languages";
import { saveSettings } from "@/lib/settings-record";
import { cn } from "@/lib/utils";

// A language's flag as a picture (a desktop may have no emoji font to draw flag emoji with); a
// name the list does not know shows a globe.
function Flag({ src }: { src: string | undefined }) {
  if (!src) return <Globe aria-hidden data-flag="none" className="size-4 shrink-0 text-muted-foreground" />;
  return (
    // eslint-disable-next-line @next/next/no-img-element
    <img
      src={src}
      alt=""
      aria-hidden
      data-flag
      draggable={false}
      className="h-3 w-4 shrink-0 rounded-[2px] object-cover shadow-[0_0_0_1px_rgba(0,0,0,0.12)]"
    />
  );
}

// The user's languages as a card, chosen in a dialog and saved into the settings record.
export function LanguageSelector({ onSave, className }: { onSave?: () => void; className?: string }) {
  const [saved, setSaved] = useState<string[]>([]);
  const [savedAuto, setSavedAuto] = useState(false);
  const [open, setOpen] = useState(false);
  const [pending, setPending] = useState<string[]>([]);
  const [pendingAuto, setPendingAuto] = useState(false);
  const [search, setSearch] = useState("");

  useEffect(() => {
    GetSettings()
      .then((s) => {
        setSaved(s.languages.length > 0 ? s.languages : ["English"]);
        setSavedAuto(s.autoDetect === true);
      })
      .catch((err) => {
        console.error("Failed to load settings:", err);
        setSaved(["English"]);
      });
  }, []);

  const openDialog = () => {
    setPending(saved);
    setPendingAuto(savedAuto);
    setSearch("");
    setOpen(true);
  };

  const save = async () => {
    try {
      await saveSettings({ languages: pending, autoDetect: pendingAuto });
      setSaved(pending);
      setSavedAuto(pendingAuto);
      setOpen(false);
      onSave?.();
    } catch (err) {
      console.error("Failed to save settings:", err);
    }
  };

  const matches = searchLanguages(search);
  return (
    <div className={cn("flex flex-col gap-3", className)}>
      <div className="flex items-center justify-between">
        <span className="text-sm font-medium">Selected Languages</span>
        <Button variant="outline" size="sm" onClick={openDialog}>
          <Plus />
          Manage Languages
        </Button>
      </div>
      <div className="flex min-h-12 flex-wrap gap-2 rounded-xl border border-dashed p-3" data-testid="saved-languages">
        {saved.length === 0 ? (
          <span className="text-sm text-muted-foreground">No languages selected</span>
        ) : (
          saved.map((name) => (
            <Badge key={name} variant="secondary">
              {flagOfName(name) && <Flag src={flagOfName(name)} />}
              {name}
            </Badge>
          ))
        )}
      </div>
      <Dialog open={open} onOpenChange={setOpen}>
        <DialogContent className="flex max-h-[90vh] max-w-4xl flex-col sm:max-w-4xl">
          <DialogHeader>
            <DialogTitle>Select Languages</DialogTitle>
            <DialogDescription>Select the languages you want to use with Velto.</DialogDescription>
          </DialogHeader>
          <div className="flex items-center gap-4">
            <div className="relative flex-1">
              <Search className="absolute top-1/2 left-3 size-4 -translate-y-1/2 text-muted-foreground" />
              <Input
                className="pl-9"
                placeholder="Search languages..."
                value={search}
                onChange={(e) => setSearch(e.target.value)}
              />
            </div>
            <label className="flex items-center gap-2 text-sm">
              <Switch checked={pendingAuto} onCheckedChange={setPendingAuto} aria-label="Auto-detect" />
              Auto-detect
            </label>
          </div>
          <div className="flex min-h-0 flex-1 flex-col gap-4 md:flex-row">
            <div className="min-h-0 flex-1 overflow-y-auto pr-1">
              {matches.length === 0 ? (
                <p className="p-4 text-sm text-muted-foreground">No languages found matching &quot;{search}&quot;</p>
              ) : (
                <div className="grid grid-cols-2 gap-2 lg:grid-cols-3" data-testid="language-grid">
                  {matches.map((l) => {
                    const chosen = pending.includes(l.name);
                    return (
                      <button
                        key={l.code}
                        type="button"
                        aria-pressed={chosen}
                        data-language={l.name}
                        onClick={() => setPending((p) => toggleLanguage(p, l.name))}
                        className={cn(
                          "flex items-center gap-2 rounded-lg border px-3 py-2 text-left text-sm outline-none hover:bg-muted focus-visible:ring-2 focus-visible:ring-ring",
                          chosen && "border-primary",
                        )}
                      >
                        <Flag src={flagOf(l.region)} />
                        <span className="flex-1 truncate">{l.name}</span>
                        {chosen && <Check className="size-4" />}
                      </button>
                    );
                  })}
                </div>
              )}
            </div>
            <div className="flex flex-col gap-2 md:w-[250px]">
              <div className="flex items-center gap-2 text-sm font-medium">
                Selected <Badge variant="secondary">{pending.length}</Badge>
              </div>
              <ul className="flex flex-col gap-1 overflow-y-auto" data-testid="pending-languages">
                {pending.map((name) => (
                  <li key={name} className="group flex items-center gap-2 rounded-md px-2 py-1 text-sm hover:bg-muted">
                    <Flag src={flagOfName(name)} />
                    <span className="flex-1">{name}</span>
                    <button
                      type="button"
                      aria-label={`Remove ${name}`}
                      disabled={pending.length <= 1}
                      onClick={() => setPending((p) => toggleLanguage(p, name))}
                      // Shown while the pointer is on its row (or the key focus on it), dimmed there while
                      // it is the last language, which cannot be removed.
                      className="opacity-0 group-hover:opacity-100 focus-visible:opacity-100 disabled:cursor-not-allowed disabled:group-hover:opacity-30"
                    >
                      <X className="size-3.5" />
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          </div>
          <DialogFooter>
            <Button variant="outline" onClick={() => setOpen(false)}>
              Cancel
            </Button>
            <Button variant="secondary" onClick={save}>
              Save Changes
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </div>
  );
}
