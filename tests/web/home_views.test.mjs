// Home, Transcriptions and Dictionary in Debian's Chromium against velto-web-harness: the real App
// with the whisper base weights and a stored history (yesterday's note with its recording and an
// application icon, older entries without audio or with text that looks like markup, one whose
// text holds far more words than its recording). Two dictations through the harness's hold key
// appear in the shown list on "history:changed"; copy, retranscribe (one at a time; far fewer
// words only after the question), delete with the recording, the day groups moving with the
// page clock, the detail pane, "Clear All" after the question, and the dictionary's words in
// settings.json (a failed save showing its error and the stored words). Screenshots light and dark, and every control reached by Tab has a name.
//   node home_views.test.mjs HARNESS_EXE FRONTEND_STAGE_DIR WHISPER_FIXTURES_DIR
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { control, launchBrowser, newPage, screenshots, until } from "./browser.mjs";
import { bridge, events, id, onboard, runTest, startHarness, withHarness, writeSpeechWav } from "./harness_client.mjs";

const [harnessExe, stageDir, fixtures] = process.argv.slice(2);
const SENTENCE = "Please call me back when you have finished reading the letter from your brother.";
// 40 words, of which the recording says 15.
const LONG_TEXT =
  "Please call me back when you have finished reading the letter from your brother, and then we can talk " +
  "about the plans for the weekend, decide who brings the food, and ask your sister whether she wants to come along.";
const DAY = 24 * 3600 * 1000;
const readJson = (path) => JSON.parse(readFileSync(path, "utf8"));

// The speech model: the whisper base weights from the fixture cache; without them the test is
// skipped (CTest's code 77), as the recognition tests are.
function baseWeights() {
  const cache = process.env.VELTO_FIXTURES ?? "";
  const weights = join(cache, "whisper", "ggml-base.bin");
  if (!cache || !existsSync(weights)) {
    console.log("whisper base weights not in the fixture cache; run ./scripts/in-root scripts/fixtures");
    process.exit(77);
  }
  return weights;
}

const entry = (over) => ({
  id: over.id,
  timestamp: over.timestamp,
  original: over.original ?? "",
  polished: over.polished ?? "",
  wordCount: over.wordCount ?? 0,
  language: "en",
  appContext: over.appContext ?? "",
  appBundleID: over.appBundleID ?? "",
  duration: over.duration ?? 0,
  audioPath: over.audioPath ?? "",
});

// A HOME with the speech model, onboarding done, one application with an icon, a spoken WAV
// and a history of five entries (1,540 words over 900 seconds).
function layOut(home, now) {
  const models = join(home, ".local", "share", "velto", "models");
  mkdirSync(models, { recursive: true });
  symlinkSync(baseWeights(), join(models, "ggml-base.bin"));
  copyFileSync(join(fixtures, "for-tests-silero-v6.2.0-ggml.bin"), join(models, "ggml-silero-v6.2.0.bin"));
  const data = onboard(home, {
    languages: ["English"],
    activeWhisperModel: "base",
    // Chosen by hand, so the main window offers no other model over the views.
    modelSelectionMode: "manual",
    hotkey: "Ctrl+Alt+R",
    customWords: [],
  });
  const recordings = join(data, "recordings");
  mkdirSync(recordings, { recursive: true, mode: 0o700 });
  const apps = join(home, ".local", "share", "applications");
  mkdirSync(apps, { recursive: true });
  copyFileSync(join(stageDir, "public", "images", "logo.png"), join(home, "notes.png"));
  writeFileSync(
    join(apps, "org.example.Notes.desktop"),
    `[Desktop Entry]\nType=Application\nName=Notes\nExec=notes\nIcon=${join(home, "notes.png")}\n`,
  );
  const wav = join(home, "speech.wav");
  writeSpeechWav(wav, SENTENCE);
  const noteWav = join(recordings, "note.wav");
  copyFileSync(wav, noteWav);
  const history = [
    entry({
      id: "note",
      timestamp: new Date(now - DAY).toISOString(),
      original: "old words",
      polished: "Old words, polished.",
      wordCount: 1000,
      duration: 535,
      appContext: "Notes",
      appBundleID: "org.example.Notes",
      audioPath: noteWav,
    }),
    entry({
      id: "lost",
      timestamp: "2026-01-05T17:20:00.5Z",
      original: "its recording is gone",
      wordCount: 300,
      duration: 180,
      audioPath: join(recordings, "gone.wav"),
    }),
    entry({
      id: "long",
      timestamp: "2026-01-05T16:00:00Z",
      original: LONG_TEXT,
      wordCount: 40,
      audioPath: noteWav,
    }),
    entry({
      id: "markup",
      timestamp: "2026-01-05T15:07:00Z",
      original: '<b>bold</b> & <img src=x onerror="window.__owned=1">',
      wordCount: 100,
      duration: 60,
      appContext: "<i>Editor</i>",
      appBundleID: "../not-an-id",
    }),
    entry({
      id: "polished",
      timestamp: "2025-11-30T08:00:00Z",
      original: "kubernetes is great\nsecond line",
      polished: "Kubernetes is great.",
      wordCount: 100,
      duration: 125,
      appContext: "Slack",
    }),
  ];
  writeFileSync(join(data, "history.json"), JSON.stringify({ version: 1, entries: history }, null, 2));
  return { wav, noteWav, data };
}

// Every control the keyboard reaches from the top of the page, with its role and name; fails
// on one without a name.
async function tabWalk(page, limit = 80) {
  await page.locator("body").click({ position: { x: 1, y: 1 } });
  const seen = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    const focused = page.locator("*:focus");
    if ((await focused.count()) === 0) continue;
    const snap = (await focused.first().ariaSnapshot()).split("\n")[0];
    const named = snap.match(/^- (\w+) "(.+?)"/);
    assert.ok(named, `a control without a name: ${snap}`);
    const key = `${named[1]} ${named[2]}`;
    if (seen.includes(key) && key === seen[0]) break;  // round the page once
    seen.push(key);
  }
  return seen;
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), "velto-home-views-"));
  const now = Date.now();
  const { wav, noteWav, data } = layOut(home, now);
  const harness = startHarness(harnessExe, home, ["--audio", wav]);
  let browser;
  let heard;
  const close = async () => {
    heard?.close();
    await browser?.close();
  };
  await withHarness({ harness, home, close }, async () => {
    const url = await harness.url;
    const origin = new URL(url).origin;
    const edge = control(url);
    const call = bridge(url);
    const shot = screenshots("home-views");
    heard = events(url);
    browser = await launchBrowser(stageDir);
    const { context, page, problems } = await newPage(browser);
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
    const consoleErrors = [];
    page.on("console", (m) => {
      if (m.type() === "error") consoleErrors.push(m.text());
    });
    // Fault injection at the bridge: the next call of an operation named here fails.
    const failNext = new Set();
    await page.route("**/__bridge/call", (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      const name = [...failNext].find((n) => id(n) === body.id);
      if (!name) return route.continue();
      failNext.delete(name);
      return route.fulfill({ json: { error: "injected fault" } });
    });
    const calls = [];
    page.on("request", (req) => {
      if (req.url().endsWith("/__bridge/call")) calls.push(JSON.parse(req.postData() ?? "{}"));
    });
    const retranscribeCalls = () => calls.filter((c) => c.id === id("Retranscribe")).map((c) => c.args[0]);
    await page.emulateMedia({ colorScheme: "light" });
    await page.clock.install({ time: now });
    await page.goto(url);

    // Home: the configured shortcut, the figures over the stored history, the day groups.
    const homeView = page.getByTestId("home-view");
    await homeView.waitFor({ timeout: 60000 });
    await page.getByTestId("home-hotkey").filter({ hasText: "Ctrl+Alt+R" }).waitFor();
    const hint = async () => (await page.getByTestId("hotkey-hint").innerText()).replace(/\s+/g, " ");
    assert.equal(await hint(), "Hold Ctrl+Alt+R to dictate anywhere!");
    const stat = (name) => page.getByTestId(`stat-${name}`).getByTestId("stat-value").innerText();
    await until(async () => (await stat("words")) === "1,540", "the dictated words");
    assert.equal(await stat("saved"), "15");
    assert.equal(await stat("speed"), "103");
    const groups = () => page.getByTestId("history-group").evaluateAll((gs) => gs.map((g) => g.getAttribute("aria-label")));
    await page.getByTestId("history-entry").first().waitFor();
    assert.deepEqual(await groups(), ["Yesterday", "Jan 5, 2026", "Nov 30, 2025"]);
    const row = (entryId) => page.locator(`[data-entry-id="${entryId}"]`);
    // The icon from the desktop entry; the core refuses an identifier that is not one, and the
    // row keeps its document icon. Entries without an identifier ask nothing.
    const icon = row("note").getByRole("img", { name: "Notes" });
    await icon.waitFor();
    assert.match(await icon.getAttribute("src"), /^data:image\/png;base64,/);
    const iconCalls = () => calls.filter((c) => c.id === id("GetAppIcon")).map((c) => c.args[0]).sort();
    await until(() => iconCalls().length === 2, "the icon lookups");
    assert.deepEqual(iconCalls(), ["../not-an-id", "org.example.Notes"]);
    assert.equal(await row("markup").getByRole("img").count(), 0);
    assert.equal(await row("note").getByTestId("entry-text").innerText(), "Old words, polished.");
    assert.match(await row("markup").innerText(), /3:07 PM · 100 words · <i>Editor<\/i>/);
    // Text from outside is text.
    assert.equal(await row("markup").getByTestId("entry-text").innerText(), '<b>bold</b> & <img src=x onerror="window.__owned=1">');
    assert.equal(await row("markup").locator("b, i").count(), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    await shot(page, "home-light");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "home-dark");
    await page.emulateMedia({ colorScheme: "light" });

    // A changed shortcut reaches Home through "settings:hotkey" (Cmd is the Super key here).
    const settings = (await call("GetSettings")).result;
    assert.equal((await call("UpdateSettings", [{ ...settings, hotkey: "Cmd+Alt+D" }])).error, undefined);
    await call("RequestHotkeyUpdate");
    await page.getByTestId("home-hotkey").filter({ hasText: "Super+Alt+D" }).waitFor();

    // Two dictations through the hold key: each appears under "Today" without a reload.
    const spoken = async (n) => {
      await until(async () => (await edge({ hotkey: "press" })).status === 200, "registered hotkeys", 60000);
      await new Promise((r) => setTimeout(r, 6500));
      assert.equal((await edge({ hotkey: "release" })).status, 200);
      // The dictation is over when the overlay hides.
      await heard.waitFor("overlay:hide", () => heard.named("overlay:hide").length >= n, 120000);
      await until(async () => (await page.locator('[aria-label="Today"] [data-testid=history-entry]').count()) === n, `dictation ${n} in the list`, 120000);
    };
    await spoken(1);
    await spoken(2);
    assert.deepEqual(await groups(), ["Today", "Yesterday", "Jan 5, 2026", "Nov 30, 2025"]);
    let stored = readJson(join(data, "history.json")).entries;
    assert.equal(stored.length, 7);
    const dictated = stored.slice(0, 2);
    for (const d of dictated) {
      const words = d.original.toLowerCase();
      for (const w of ["call", "letter", "brother"]) assert.ok(words.includes(w), `heard: ${d.original}`);
      assert.ok(existsSync(d.audioPath), d.audioPath);
    }
    const today = page.locator('[aria-label="Today"] [data-testid=history-entry]');
    assert.equal(await today.first().getByTestId("entry-text").innerText(), dictated[0].original);

    // Copy: the text reaches the clipboard.
    await today.first().hover();
    await today.first().getByRole("button", { name: "Copy" }).click();
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === dictated[0].original, "the copied text");
    // Without audio the button says so and cannot be pressed.
    await row("markup").hover();
    const noAudio = row("markup").getByRole("button", { name: "No audio available" });
    assert.equal(await noAudio.isDisabled(), true);
    await shot(page, "home-dictated");

    // Retranscribe yesterday's note with the real recognition; another entry meanwhile is not asked.
    const noteButton = row("note").getByRole("button", { name: "Retranscribe" });
    await row("note").hover();
    await noteButton.click();
    await noteButton.and(page.locator("[aria-busy=true]")).waitFor();
    await today.first().hover();
    await today.first().getByRole("button", { name: "Retranscribe" }).click();
    await until(async () => (await row("note").getByTestId("entry-text").innerText()) !== "Old words, polished.", "the retranscribed text", 120000);
    await noteButton.and(page.locator("[aria-busy=false]")).waitFor();
    assert.deepEqual(retranscribeCalls(), ["note"]);
    const note = readJson(join(data, "history.json")).entries.find((e) => e.id === "note");
    assert.equal(note.polished, "");
    assert.ok(note.original.toLowerCase().includes("letter"), note.original);
    assert.equal(await row("note").getByTestId("entry-text").innerText(), note.original);
    // A recording that is gone: the core refuses, the mark goes at once and the entry stays.
    await row("lost").hover();
    await row("lost").getByRole("button", { name: "Retranscribe" }).click();
    await until(() => retranscribeCalls().length === 2, "the second retranscription");
    await row("lost").getByRole("button", { name: "Retranscribe" }).and(page.locator("[aria-busy=false]")).waitFor();
    assert.equal(await row("lost").getByTestId("entry-text").innerText(), "its recording is gone");

    // A retranscription with far fewer words than the entry: the entry keeps its text until the
    // user answers the question; declined, nothing changes, accepted, the new text replaces it.
    page.removeAllListeners("dialog");
    const fewerAsked = [];
    let replace = false;
    page.on("dialog", (d) => {
      fewerAsked.push(d.message());
      return replace ? d.accept() : d.dismiss();
    });
    const longButton = row("long").getByRole("button", { name: "Retranscribe" });
    await row("long").hover();
    await longButton.click();
    await until(() => fewerAsked.length === 1, "the question", 120000);
    assert.match(
      fewerAsked[0],
      /^The new transcription has \d+ words; this entry has 40 words\. Part of the recording may not have been heard\.\n\nReplace the entry's text with the new transcription\?$/,
    );
    await longButton.and(page.locator("[aria-busy=false]")).waitFor();
    assert.equal(await row("long").getByTestId("entry-text").innerText(), LONG_TEXT);
    assert.equal(readJson(join(data, "history.json")).entries.find((e) => e.id === "long").original, LONG_TEXT);
    replace = true;
    await row("long").hover();
    await longButton.click();
    await until(async () => (await row("long").getByTestId("entry-text").innerText()) !== LONG_TEXT, "the replaced text", 120000);
    assert.equal(fewerAsked.length, 2);
    const replaced = readJson(join(data, "history.json")).entries.find((e) => e.id === "long");
    assert.ok(replaced.original.toLowerCase().includes("letter") && replaced.wordCount < 30, JSON.stringify(replaced));
    assert.match(await row("long").innerText(), new RegExp(`· ${replaced.wordCount} words`));
    await shot(page, "retranscribed-fewer-words");
    // It goes again, and the note that shares its recording keeps it.
    await row("long").getByRole("button", { name: "Delete" }).click();
    await row("long").waitFor({ state: "detached" });
    assert.ok(existsSync(noteWav), "the note's recording stays");

    // Delete: the entry and its recording go.
    const second = dictated[1];
    await row(second.id).hover();
    await row(second.id).getByRole("button", { name: "Delete" }).click();
    await row(second.id).waitFor({ state: "detached" });
    assert.ok(!existsSync(second.audioPath), "the recording is removed");
    stored = readJson(join(data, "history.json")).entries;
    assert.deepEqual(stored.map((e) => e.id), [dictated[0].id, "note", "lost", "markup", "polished"]);

    // A day later the same entries move: today's dictation is yesterday's, the note has its date.
    await page.clock.fastForward(DAY);
    await page.getByRole("button", { name: "Transcriptions" }).click();
    await page.getByTestId("transcriptions-view").waitFor();
    await page.getByTestId("history-entry").first().waitFor();
    const noteDay = new Date(now - DAY).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric", timeZone: "UTC" });
    assert.deepEqual(await groups(), ["Yesterday", noteDay, "Jan 5, 2026", "Nov 30, 2025"]);
    // The page's icon cache: no application is asked for twice.
    await row("note").getByRole("img", { name: "Notes" }).waitFor();
    assert.deepEqual(iconCalls(), ["../not-an-id", "org.example.Notes"]);
    await shot(page, "transcriptions-light");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "transcriptions-dark");
    await page.emulateMedia({ colorScheme: "light" });

    // The detail pane of the polished entry: its figures, both texts, copy and back.
    await row("polished").getByRole("button", { name: /Kubernetes is great\./ }).click();
    const detail = page.getByTestId("transcription-detail");
    await detail.waitFor();
    assert.equal(await detail.getByText("Polished", { exact: true }).count(), 1);
    assert.equal(await page.getByTestId("detail-Date").innerText(), "November 30, 2025 at 8:00 AM");
    assert.equal(await page.getByTestId("detail-Duration").innerText(), "2m 5s");
    assert.equal(await page.getByTestId("detail-Word Count").innerText(), "100 words");
    assert.equal(await page.getByTestId("detail-Context").innerText(), "Slack");
    assert.equal(await page.getByTestId("detail-original").innerText(), "kubernetes is great\nsecond line");
    assert.equal(await page.getByTestId("detail-polished").innerText(), "Kubernetes is great.");
    // "Copied!" for 2 s of the page's time, which stands still meanwhile.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await detail.getByRole("button", { name: "Copy" }).click();
    await detail.getByRole("button", { name: "Copied!" }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "Kubernetes is great.");
    await shot(page, "detail-light");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "detail-dark");
    await page.emulateMedia({ colorScheme: "light" });
    await page.clock.runFor(1900);
    assert.equal(await detail.getByRole("button", { name: "Copied!" }).count(), 1);
    await page.clock.runFor(200);
    await detail.getByRole("button", { name: "Copy", exact: true }).waitFor();
    await page.clock.resume();
    const detailNames = await tabWalk(page);
    for (const n of ["button Back to History", "button Copy", "button Delete"]) assert.ok(detailNames.includes(n), detailNames.join(", "));
    await detail.getByRole("button", { name: "Back to History" }).click();

    // The original-only entry: its badge, the seconds and the empty context; delete from the pane.
    await row("lost").getByRole("button", { name: /its recording is gone/ }).click();
    await detail.getByText("Original", { exact: true }).waitFor();
    assert.equal(await page.getByTestId("detail-Duration").innerText(), "3m");
    assert.equal(await page.getByTestId("detail-Context").innerText(), "");
    await detail.getByRole("button", { name: "Delete" }).click();
    await page.getByTestId("transcriptions-view").waitFor();
    await row("markup").waitFor();
    assert.equal(await row("lost").count(), 0);
    assert.ok(!readJson(join(data, "history.json")).entries.some((e) => e.id === "lost"));

    // A delete the core refuses leaves the entry where it was.
    failNext.add("DeleteHistoryEntry");
    await row("markup").hover();
    await row("markup").getByRole("button", { name: "Delete" }).click();
    await until(() => consoleErrors.some((e) => e.startsWith("Failed to delete entry:")), "the logged failure");
    assert.equal(await row("markup").count(), 1);

    // Every control of the list is reached by Tab and named.
    const listNames = await tabWalk(page);
    for (const n of ["button Clear All", "button Copy", "button Retranscribe", "button Delete"]) {
      assert.ok(listNames.includes(n), `${n} in ${listNames.join(", ")}`);
    }

    // "Clear All": nothing happens when the question is declined; accepted, the list empties
    // and the recordings go.
    page.removeAllListeners("dialog");
    const questions = [];
    let accept = false;
    page.on("dialog", (d) => {
      questions.push(d.message());
      return accept ? d.accept() : d.dismiss();
    });
    await page.getByRole("button", { name: "Clear All" }).click();
    await until(() => questions.length === 1, "the question");
    assert.equal(questions[0], "Are you sure you want to clear all history? This cannot be undone.");
    assert.equal(readJson(join(data, "history.json")).entries.length, 4);
    accept = true;
    await page.getByRole("button", { name: "Clear All" }).click();
    await page.getByText("No transcriptions yet").waitFor();
    await page.getByText("Your transcription history will appear here").waitFor();
    assert.deepEqual(readJson(join(data, "history.json")).entries, []);
    assert.ok(!existsSync(noteWav) && !existsSync(dictated[0].audioPath), "the recordings are removed");
    await shot(page, "transcriptions-empty");

    // Dictionary: words added, refused, searched and removed, always as settings.json says.
    await page.getByRole("button", { name: "Dictionary" }).click();
    await page.getByRole("heading", { name: "Dictionary" }).waitFor();
    await page.getByText("No custom words added yet.").waitFor();
    const storedWords = () => readJson(join(data, "settings.json")).customWords;
    const input = page.getByPlaceholder("e.g., Kubernetes, OpenAI, GPT-4...");
    const addButton = page.getByRole("button", { name: "Add", exact: true });
    assert.equal(await addButton.isDisabled(), true);
    await input.fill("  Kubernetes ");
    await input.press("Enter");
    await until(() => JSON.stringify(storedWords()) === '["Kubernetes"]', "Kubernetes stored");
    assert.equal(await input.inputValue(), "");
    // A change made elsewhere meanwhile is kept by the next save.
    const current = (await call("GetSettings")).result;
    await call("UpdateSettings", [{ ...current, filterFillerWords: false }]);
    await input.fill("kubernetes");
    await addButton.click();
    assert.equal(await input.inputValue(), "");
    for (const w of ["OpenAI", "zeta", "GPT-4", "alpha"]) {
      await input.fill(w);
      await addButton.click();
    }
    await until(() => storedWords().length === 5, "five words stored");
    assert.deepEqual(storedWords(), ["Kubernetes", "OpenAI", "zeta", "GPT-4", "alpha"]);
    assert.equal(readJson(join(data, "settings.json")).filterFillerWords, false);
    const chips = () => page.getByTestId("word-chip").allInnerTexts();
    assert.deepEqual(await chips(), ["alpha", "GPT-4", "Kubernetes", "OpenAI", "zeta"]);
    assert.equal(await page.getByPlaceholder("Search words...").count(), 0);
    await input.fill("Beta");
    await input.press("Enter");
    const search = page.getByPlaceholder("Search words...");
    await search.waitFor();
    await search.fill("ERN");
    await until(async () => JSON.stringify(await chips()) === '["Kubernetes"]', "the search");
    await shot(page, "dictionary-search-light");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "dictionary-search-dark");
    await page.emulateMedia({ colorScheme: "light" });
    const dictionaryNames = await tabWalk(page, 40);
    for (const n of ["textbox Custom word", "button Clear All", "searchbox Search words", "button Remove Kubernetes"]) {
      assert.ok(dictionaryNames.includes(n), `${n} in ${dictionaryNames.join(", ")}`);
    }
    await search.fill("nothing like it");
    await page.getByText("No words match your search.").waitFor();
    await search.fill("ERN");
    // Removing a word hides the search box with five words left, and its filter goes with it.
    await page.getByRole("button", { name: "Remove Kubernetes" }).click();
    await until(async () => (await chips()).length === 5, "every word shown again");
    assert.equal(await search.count(), 0);
    await until(() => !storedWords().includes("Kubernetes"), "Kubernetes removed");
    await input.fill("Kubernetes");
    await input.press("Enter");
    await search.waitFor();
    assert.equal(await search.inputValue(), "");
    assert.equal((await chips()).length, 6);
    assert.equal(await page.getByTestId("word-count").innerText(), "6");
    // A save that fails shows why, and the words as stored.
    failNext.add("UpdateSettings");
    await input.fill("Unsaved");
    await input.press("Enter");
    await page.getByTestId("dictionary-error").filter({ hasText: "Failed to save: injected fault" }).waitFor();
    await until(async () => !(await chips()).includes("Unsaved"), "the stored words shown");
    assert.ok(!storedWords().includes("Unsaved"));
    assert.equal((await chips()).length, 6);
    // "Clear All" empties the list without a question.
    const asked = questions.length;
    await page.getByRole("button", { name: "Clear All" }).click();
    await page.getByText("No custom words added yet.").waitFor();
    await until(() => storedWords().length === 0, "no words stored");
    assert.equal(questions.length, asked);
    await shot(page, "dictionary-empty");

    assert.deepEqual(problems, []);
    // Only the injected failures were logged as errors.
    assert.deepEqual(
      consoleErrors.map((e) => e.split(":")[0]),
      ["Failed to delete entry", "Failed to save custom words"],
    );
    console.log("home views test passed");
  });
}

runTest(main);
