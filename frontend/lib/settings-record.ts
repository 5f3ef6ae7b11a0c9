// Saves into the settings record. Each save sends only the fields it changes; the core applies
// them to the record as stored, under its lock, so a change made elsewhere meanwhile (another
// view, the automatic context, the tray's override menu, the core's model choice) is kept. The
// saves of the page run one after another, so that of two quick changes of one field the later
// one is stored last.
import { UpdateSettings } from "./bindings/app";
import type { Settings } from "./models";

let queue: Promise<unknown> = Promise.resolve();

// Stores `fields`; resolves with the whole record as stored after this change, or rejects with
// the failure (the next save runs either way).
export function saveSettings(fields: Partial<Settings>): Promise<Settings> {
  const run = queue.then(() => UpdateSettings(fields));
  queue = run.catch(() => {});
  return run;
}
