"use client";

import { BookText, FileText, House, PanelLeft, Settings, Sparkles, type LucideIcon } from "lucide-react";
import * as React from "react";
import { AIStatusIndicator } from "@/components/ai-status-indicator";
import { Sheet, SheetContent, SheetDescription, SheetHeader, SheetTitle } from "@/components/ui/sheet";
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from "@/components/ui/tooltip";
import { UpdateDialog, UpdateMenuItem, useUpdateOffer } from "@/components/update-offer";
import { WindowBar, WindowControls, drag, noDrag } from "@/components/window-chrome";
import { cn } from "@/lib/utils";

export type ViewId = "history" | "transcriptions" | "dictionary" | "context-routing" | "settings";

export const SIDEBAR_COOKIE = "sidebar_state";
const SIDEBAR_COOKIE_MAX_AGE = 604800;
const SIDEBAR_WIDTH = "12rem";
const SIDEBAR_WIDTH_ICON = "3rem";
const SIDEBAR_WIDTH_SHEET = "18rem";
const NARROW_QUERY = "(max-width: 767px)";

interface SidebarState {
  open: boolean;
  narrow: boolean;
  sheetOpen: boolean;
  setSheetOpen: (open: boolean) => void;
  toggle: () => void;
}

const SidebarContext = React.createContext<SidebarState | null>(null);

export function useSidebar(): SidebarState {
  const ctx = React.useContext(SidebarContext);
  if (!ctx) throw new Error("useSidebar must be used inside SidebarProvider");
  return ctx;
}

function useNarrowWindow(): boolean {
  const [narrow, setNarrow] = React.useState(false);
  React.useEffect(() => {
    const mq = window.matchMedia(NARROW_QUERY);
    const update = () => setNarrow(mq.matches);
    update();
    mq.addEventListener("change", update);
    return () => mq.removeEventListener("change", update);
  }, []);
  return narrow;
}

// The sidebar's open state (open at every start; written to a cookie, never read back), the
// narrow-window sheet, and the Ctrl+B shortcut.
export function SidebarProvider({ children }: { children: React.ReactNode }) {
  const [open, setOpenState] = React.useState(true);
  const [sheetOpen, setSheetOpen] = React.useState(false);
  const narrow = useNarrowWindow();

  const setOpen = React.useCallback((value: boolean) => {
    setOpenState(value);
    document.cookie = `${SIDEBAR_COOKIE}=${value}; path=/; max-age=${SIDEBAR_COOKIE_MAX_AGE}`;
  }, []);

  const toggle = React.useCallback(() => {
    if (narrow) setSheetOpen((o) => !o);
    else setOpen(!open);
  }, [narrow, open, setOpen]);

  React.useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key.toLowerCase() === "b" && (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey) {
        e.preventDefault();
        toggle();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [toggle]);

  const value = React.useMemo(
    () => ({ open, narrow, sheetOpen, setSheetOpen, toggle }),
    [open, narrow, sheetOpen, toggle],
  );
  return (
    <SidebarContext.Provider value={value}>
      <TooltipProvider delayDuration={0}>
        <div
          className={cn("flex h-full w-full", narrow && "flex-col")}
          style={{ "--sidebar-width": SIDEBAR_WIDTH, "--sidebar-width-icon": SIDEBAR_WIDTH_ICON } as React.CSSProperties}
        >
          {children}
        </div>
      </TooltipProvider>
    </SidebarContext.Provider>
  );
}

// The main area beside the sidebar.
export function SidebarInset({ className, ...props }: React.HTMLAttributes<HTMLElement>) {
  return (
    <main
      className={cn(
        "relative m-2 flex min-w-0 flex-1 flex-col overflow-hidden rounded-2xl border bg-gray-50 dark:bg-noxen-900",
        className,
      )}
      {...props}
    />
  );
}

const MENU: { id: ViewId; label: string; icon: LucideIcon }[] = [
  { id: "history", label: "Home", icon: House },
  { id: "transcriptions", label: "Transcriptions", icon: FileText },
  { id: "dictionary", label: "Dictionary", icon: BookText },
  { id: "context-routing", label: "Personalize", icon: Sparkles },
];

function MenuButton({
  label,
  icon: Icon,
  active,
  collapsed,
  onClick,
}: {
  label: string;
  icon: LucideIcon;
  active: boolean;
  collapsed: boolean;
  onClick: () => void;
}) {
  const button = (
    <button
      type="button"
      onClick={onClick}
      aria-current={active ? "page" : undefined}
      aria-label={label}
      data-active={active}
      className={cn(
        "flex h-10 w-full items-center gap-2 overflow-hidden rounded-lg px-2.5 text-sm font-medium outline-none transition-colors focus-visible:ring-2 focus-visible:ring-sidebar-ring",
        active
          ? "bg-white text-black shadow-sm"
          : "text-sidebar-foreground hover:bg-sidebar-accent hover:text-sidebar-accent-foreground",
      )}
    >
      <Icon className="size-4 shrink-0" />
      {!collapsed && <span className="truncate">{label}</span>}
    </button>
  );
  if (!collapsed) return button;
  return (
    <Tooltip>
      <TooltipTrigger asChild>{button}</TooltipTrigger>
      <TooltipContent side="right">{label}</TooltipContent>
    </Tooltip>
  );
}

function SidebarBody({
  view,
  onSelect,
  onInstallModel,
  collapsed,
  footerExtra,
}: {
  view: ViewId;
  onSelect: (v: ViewId) => void;
  onInstallModel: () => void;
  collapsed: boolean;
  footerExtra?: React.ReactNode;
}) {
  return (
    <div className="flex h-full flex-col text-sidebar-foreground">
      {/* In the 3rem icon rail the window buttons stand one above the other and the logo takes
          the menu buttons' width, so that all of them fit it whole. */}
      <div
        className={cn("flex flex-col gap-4", collapsed ? "items-center px-2 py-4" : "p-4")}
        style={drag}
        data-testid="sidebar-header"
      >
        <WindowControls vertical={collapsed} />
        <div className="flex items-center gap-2">
          <img
            src="/images/logo.png"
            alt=""
            width={36}
            height={36}
            data-testid="sidebar-logo"
            className={cn("max-w-none shrink-0", collapsed ? "size-8 rounded-lg" : "size-9 rounded-xl")}
          />
          {!collapsed && <span className="text-lg font-semibold tracking-tight">Velto</span>}
        </div>
      </div>
      <nav className="flex flex-1 flex-col gap-1 px-2" aria-label="Views">
        {MENU.map((m) => (
          <MenuButton
            key={m.id}
            label={m.label}
            icon={m.icon}
            active={view === m.id}
            collapsed={collapsed}
            onClick={() => onSelect(m.id)}
          />
        ))}
        <div className="mt-auto pb-2">
          <AIStatusIndicator collapsed={collapsed} onInstall={onInstallModel} />
        </div>
      </nav>
      <div className="flex flex-col gap-1 p-2">
        {footerExtra}
        <MenuButton
          label="Settings"
          icon={Settings}
          active={view === "settings"}
          collapsed={collapsed}
          onClick={() => onSelect("settings")}
        />
      </div>
    </div>
  );
}

// The sidebar: window controls, logo, the four views, the AI status and, in the footer, the
// update item and Settings. Collapses to icons; in a narrow window it is a sheet.
// `onInstallModel`: the AI status's "Install AI Model" (default: Settings).
export function AppSidebar({
  view,
  onSelect,
  onInstallModel,
  footerExtra,
}: {
  view: ViewId;
  onSelect: (v: ViewId) => void;
  onInstallModel?: () => void;
  footerExtra?: React.ReactNode;
}) {
  const installModel = onInstallModel ?? (() => onSelect("settings"));
  const { open, narrow, sheetOpen, setSheetOpen } = useSidebar();
  // The update offer lives as long as the sidebar, also while the narrow window's sheet is shut.
  const offer = useUpdateOffer();
  const dialog = (
    <UpdateDialog
      open={offer.dialogOpen}
      onClose={offer.closeDialog}
      version={offer.version}
      updating={offer.updating}
      progress={offer.progress}
      status={offer.status}
      error={offer.error}
      onUpdate={offer.install}
      onRetry={offer.install}
    />
  );
  const footer = (collapsed: boolean) => (
    <>
      <UpdateMenuItem offer={offer} collapsed={collapsed} />
      {footerExtra}
    </>
  );
  if (narrow) {
    // Above the content: the window's buttons and drag region, and the button that opens the
    // sidebar's sheet.
    return (
      <>
      <WindowBar className="pt-1">
        <button
          type="button"
          aria-label="Open sidebar"
          title="Open sidebar"
          onClick={() => setSheetOpen(true)}
          className="flex size-7 items-center justify-center rounded-md text-sidebar-foreground outline-none hover:bg-sidebar-accent focus-visible:ring-2 focus-visible:ring-sidebar-ring"
          style={noDrag}
        >
          <PanelLeft className="size-4" aria-hidden />
        </button>
        <img src="/images/logo.png" alt="" width={24} height={24} className="size-6 rounded-lg" />
        <span className="text-sm font-semibold tracking-tight text-sidebar-foreground">Velto</span>
      </WindowBar>
      <Sheet open={sheetOpen} onOpenChange={setSheetOpen}>
        <SheetContent style={{ width: SIDEBAR_WIDTH_SHEET }} data-testid="sidebar-sheet">
          <SheetHeader className="sr-only">
            <SheetTitle>Sidebar</SheetTitle>
            <SheetDescription>Displays the mobile sidebar.</SheetDescription>
          </SheetHeader>
          <SidebarBody
            view={view}
            onSelect={(v) => {
              onSelect(v);
              setSheetOpen(false);
            }}
            onInstallModel={() => {
              installModel();
              setSheetOpen(false);
            }}
            collapsed={false}
            footerExtra={footer(false)}
          />
        </SheetContent>
      </Sheet>
      {dialog}
      </>
    );
  }
  return (
    <>
    <aside
      data-testid="sidebar"
      data-state={open ? "expanded" : "collapsed"}
      className="h-full shrink-0 overflow-hidden transition-[width] duration-200"
      style={{ width: open ? "var(--sidebar-width)" : "var(--sidebar-width-icon)" }}
    >
      <SidebarBody
        view={view}
        onSelect={onSelect}
        onInstallModel={installModel}
        collapsed={!open}
        footerExtra={footer(!open)}
      />
    </aside>
    {dialog}
    </>
  );
}
