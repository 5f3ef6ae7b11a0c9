// Small rules of the Settings view, kept apart from the components so they can be tested.

export const DEFAULT_CATEGORY_ORDER = ["email", "messaging", "notes", "coding", "general"];

const CATEGORY_LABELS: Record<string, string> = {
  email: "Email",
  messaging: "Messaging",
  notes: "Notes",
  coding: "Coding",
  general: "General",
};

// The word the "Default Context" list shows for a category key; unknown keys as they are.
export function categoryLabel(key: string): string {
  return Object.hasOwn(CATEGORY_LABELS, key) ? CATEGORY_LABELS[key] : key;
}

// The text of a rejected call.
export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
