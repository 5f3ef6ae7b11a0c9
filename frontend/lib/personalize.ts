// The Personalize view's data: the tables it falls back on, loading with per-call fallbacks,
// the per-page cache of what it loaded, and the small rules of its cards and grid.
import {
  GetActiveOverridePersonality,
  GetAllAppContexts,
  GetAllCategoryPromptSettings,
  GetCategoryInfo,
  GetCategoryOrder,
  GetDefaultPersonalityPrompts,
  GetPersonalityInfo,
} from "./bindings/app";
import type { CategoryMeta, CategoryPromptSettings, PersonalityMeta } from "./models";

export const ORIGINAL = "original";
export const MEDIA_DIR = "/images/personalities/";

export const FALLBACK_CATEGORY_ORDER = ["email", "messaging", "notes", "coding", "general"];

export const FALLBACK_CATEGORIES: Record<string, CategoryMeta> = {
  email: { name: "Email", description: "Formal emails and professional correspondence", icon: "Mail" },
  messaging: { name: "Messaging", description: "Chat apps like Slack, Discord, Teams", icon: "MessageSquare" },
  notes: { name: "Notes", description: "Note-taking apps like Notion, Obsidian", icon: "StickyNote" },
  coding: { name: "Coding", description: "Code editors and IDEs", icon: "Code" },
  general: { name: "General", description: "Default for all other apps", icon: "FileText" },
};

const personality = (id: string, name: string, description: string): PersonalityMeta => ({
  id,
  name,
  description,
  imageUrl: `${MEDIA_DIR}${id}.mp4`,
});

export const FALLBACK_PERSONALITIES: Record<string, PersonalityMeta> = {
  original: personality("original", "Original", "Raw transcription, no formatting"),
  excited: personality("excited", "Excited", "Enthusiastic and upbeat"),
  formal: personality("formal", "Formal", "Professional and polished"),
  casual: personality("casual", "Casual", "Relaxed and conversational"),
  custom: personality("custom", "Custom", "Your own personality"),
};

export interface Tile {
  id: string;
  title: string;
  subtitle: string;
}

// The tiles of the personality strip, left to right.
export const TILES: Tile[] = [
  { id: "original", title: "Original", subtitle: "Raw transcription, no formatting" },
  { id: "casual", title: "Casual", subtitle: "Relaxed, friendly, conversational" },
  { id: "excited", title: "Excited", subtitle: "Energetic, enthusiastic, expressive" },
  { id: "formal", title: "Formal", subtitle: "Professional, polished, articulate" },
  { id: "custom", title: "Custom", subtitle: "Your own personality" },
];

// The personalities a global override can be, in the order the dialog lists them.
export const OVERRIDE_CHOICES = ["original", "casual", "excited", "formal", "custom"];

// A personality's looping animation: an animated WebP picture, decoded and drawn by the web view
// like any picture, and its poster. Each is made at the size an open card's header shows it and
// at twice that; a scaled desktop (1.5 or more device pixels a page pixel) gets the larger.
const density = () => (typeof window !== "undefined" && window.devicePixelRatio >= 1.5 ? "-2x" : "");
export const animationOf = (id: string) => `${MEDIA_DIR}${id}${density()}.webp`;
export const posterOf = (id: string) => `${MEDIA_DIR}${id}-poster${density()}.webp`;

export type DefaultPrompts = Record<string, Record<string, string>>;

export interface ContextData {
  categoryInfo: Record<string, CategoryMeta>;
  categoryOrder: string[];
  personalityInfo: Record<string, PersonalityMeta>;
  defaultPersonalityPrompts: DefaultPrompts;
  categorySettings: Record<string, CategoryPromptSettings>;
  activeOverridePersonality: string;
  appContexts: Record<string, string>;
}

const isEmpty = (v: unknown) =>
  v === null || v === undefined || (typeof v === "object" && Object.keys(v as object).length === 0);

async function settle<T>(p: Promise<T>, empty: T): Promise<T> {
  try {
    const v = await p;
    return isEmpty(v) ? empty : v;
  } catch (err) {
    console.error("Failed to load context routing data:", err);
    return empty;
  }
}

// Asks the seven reading operations at once; each failed or empty answer takes its fallback.
export async function loadContextData(): Promise<ContextData> {
  const [categoryInfo, categoryOrder, personalityInfo, defaults, categorySettings, override, appContexts] =
    await Promise.all([
      settle(GetCategoryInfo(), {}),
      settle(GetCategoryOrder(), [] as string[]),
      settle(GetPersonalityInfo(), {}),
      settle(GetDefaultPersonalityPrompts(), {}),
      settle(GetAllCategoryPromptSettings(), {}),
      settle(GetActiveOverridePersonality(), ""),
      settle(GetAllAppContexts(), {}),
    ]);
  return {
    categoryInfo: isEmpty(categoryInfo) ? FALLBACK_CATEGORIES : categoryInfo,
    categoryOrder: categoryOrder.length === 0 ? FALLBACK_CATEGORY_ORDER : categoryOrder,
    personalityInfo: isEmpty(personalityInfo) ? FALLBACK_PERSONALITIES : personalityInfo,
    defaultPersonalityPrompts: defaults,
    categorySettings,
    activeOverridePersonality: typeof override === "string" ? override : "",
    appContexts,
  };
}

// What the view loaded last in this page, kept in step with its changes.
let contextCache: ContextData | null = null;
export const cachedContext = () => contextCache;
export function storeContext(data: ContextData | null) {
  contextCache = data;
}

export const selectedOf = (s: CategoryPromptSettings | undefined) => s?.selectedPersonality || ORIGINAL;

// The text a card's prompt field shows: the stored custom prompt when there is one, else the
// personality's default for the card.
export function promptTextFor(
  personalityId: string,
  customPrompts: Record<string, string> | undefined,
  defaults: Record<string, string> | undefined,
): string {
  const custom = customPrompts?.[personalityId];
  if (custom) return custom;
  return defaults?.[personalityId] ?? "";
}

// Whether a custom prompt worth resetting is stored for the personality.
export function canReset(
  personalityId: string,
  customPrompts: Record<string, string> | undefined,
  defaults: Record<string, string> | undefined,
): boolean {
  if (personalityId === ORIGINAL) return false;
  const custom = customPrompts?.[personalityId];
  return !!custom && custom !== (defaults?.[personalityId] ?? "");
}

// Leaving the prompt field: the default typed back resets, anything else is saved.
export const commitKind = (text: string, defaultText: string): "reset" | "save" =>
  text === defaultText ? "reset" : "save";

// The custom prompts after a reset of one personality: none when nothing is left.
export function withoutPrompt(
  prompts: Record<string, string> | undefined,
  personalityId: string,
): Record<string, string> | undefined {
  if (!prompts) return undefined;
  const rest = { ...prompts };
  delete rest[personalityId];
  return Object.keys(rest).length === 0 ? undefined : rest;
}

// An application's title when its name cannot be read: the identifier's last dot-separated part.
export function fallbackAppName(bundleId: string): string {
  const last = bundleId.split(".").pop() ?? "";
  return last === "" ? bundleId : last;
}

export const capitalised = (text: string) => (text ? text[0].toUpperCase() + text.slice(1) : text);

// The personality strip's track sizes: the focused tile's column is 6 fractions and the others
// share the rest of 12; without focus every column and the row are 4 fractions.
export function gridTracks(count: number, focused: number | null, focusSize = 6) {
  if (focused === null || focused < 0 || focused >= count) {
    return { columns: Array(count).fill("4fr").join(" "), rows: "4fr" };
  }
  const rest = (12 - focusSize) / (count - 1);
  return {
    columns: Array.from({ length: count }, (_, i) => (i === focused ? `${focusSize}fr` : `${rest}fr`)).join(" "),
    rows: `${focusSize}fr`,
  };
}
