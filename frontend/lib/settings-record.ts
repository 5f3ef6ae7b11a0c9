// Saves of the whole settings record, one after another for the whole page. Each save reads the
// record as stored right before it writes, so a change made elsewhere meanwhile (another view,
// the tray's override menu, the core's model choice) is kept. Two saves that ran side by side
// would both read before either wrote, and the later write would carry the older value of what
// the other one changed; in this queue the later save reads what the earlier one wrote.
import { GetSettings, UpdateSettings } from "./bindings/app";
import type { Settings } from "./models";

let queue: Promise<unknown> = Promise.resolve();

// Writes `change` applied to the stored record; resolves with the record written, or rejects
// with the failure of the read or the write (the next save runs either way).
export function saveSettings(change: (stored: Settings) => Settings): Promise<Settings> {
  const run = queue.then(async () => {
    const next = change(await GetSettings());
    await UpdateSettings(next);
    return next;
  });
  queue = run.catch(() => {});
  return run;
}
