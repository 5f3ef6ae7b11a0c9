// Application icons for the history rows, asked of the core at most once per identifier while the
// page lives: a stored answer is used at once, a pending lookup is shared, and a failed one is
// stored as "no icon" so it is not repeated.
import { GetAppIcon } from "./bindings/app";

const icons = new Map<string, string>();
const pending = new Map<string, Promise<string>>();

// The stored icon address of an application ("" when it has none), or undefined when not asked yet.
export function cachedIcon(bundleId: string): string | undefined {
  return icons.get(bundleId);
}

// The icon's data address, "" when the application has none or the lookup failed.
export function appIcon(bundleId: string, lookup: (id: string) => Promise<string> = GetAppIcon): Promise<string> {
  const stored = icons.get(bundleId);
  if (stored !== undefined) return Promise.resolve(stored);
  const waiting = pending.get(bundleId);
  if (waiting) return waiting;
  const p = lookup(bundleId)
    .then((icon) => (typeof icon === "string" ? icon : ""))
    .catch((err) => {
      console.error("Failed to fetch icon for", bundleId, err);
      return "";
    })
    .then((icon) => {
      icons.set(bundleId, icon);
      pending.delete(bundleId);
      return icon;
    });
  pending.set(bundleId, p);
  return p;
}
