// The views show what is stored, in Debian's Chromium against velto-web-harness (the real App
// and stores in a fresh HOME, onboarding done, no language model): Home's figures follow the
// history as its list does; the dictionary cannot be edited before its words are read and shows
// the stored words, with the error, after a save that failed; changes saved within a few
// milliseconds of each other (two switches, a filter and the automatic context, a switch and the
// languages) all reach settings.json;
// Auto-Polish is drawn off while no language model is installed.
//   node view_state.test.mjs HARNESS_EXE FRONTEND_STAGE_DIR
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { control, launchBrowser, newPage, screenshots, until } from "./browser.mjs";
import { bridge, id, onboard, runTest, startHarness, withHarness } from "./harness_client.mjs";
import { consoleErrors } from "./keyboard_walk.mjs";

const [harnessExe, stageDir] = process.argv.slice(2);
const readJson = (path) => JSON.parse(readFileSync(path, "utf8"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const entry = (id, wordCount, duration) => ({
  id,
  timestamp: "2026-01-05T17:20:00Z",
  original: `entry ${id}`,
  polished: "",
  wordCount,
  language: "en",
  appContext: "",
  appBundleID: "",
  duration,
  audioPath: "",
});

// A home whose first run is done (the model choice made, so no model is offered over the views),
// with two words and a history of 400 words over 240 seconds.
function makeHome() {
  const home = mkdtempSync(join(tmpdir(), "velto-view-state-"));
  const data = onboard(home, {
    languages: ["English"],
    modelSelectionMode: "manual",
    customWords: ["Kubernetes", "OpenAI"],
  });
  writeFileSync(
    join(data, "history.json"),
    JSON.stringify({ version: 1, entries: [entry("long", 300, 180), entry("short", 100, 60)] }),
  );
  return { home, settingsFile: join(data, "settings.json") };
}

async function main() {
  const { home, settingsFile } = makeHome();
  const harness = startHarness(harnessExe, home);
  let browser;
  await withHarness({ harness, home, close: () => browser?.close() }, async () => {
    const url = await harness.url;
    const core = bridge(url);
    const edge = control(url);
    const shot = screenshots("view-state");
    browser = await launchBrowser(stageDir);
    const { page, problems } = await newPage(browser);
    const errors = consoleErrors(page);
    await page.emulateMedia({ colorScheme: "light" });
    // The page's reads of the settings record can be held (until released) or slowed.
    let holdReads = null;
    let slowReads = 0;
    // And its saves of the record slowed, so that another change reaches the core first.
    let slowSaves = 0;
    await page.route("**/__bridge/call", async (route) => {
      const called = route.request().postDataJSON()?.id;
      if (called === id("GetSettings")) {
        if (holdReads) await holdReads;
        if (slowReads > 0) await sleep(slowReads);
      }
      if (called === id("UpdateSettings") && slowSaves > 0) await sleep(slowSaves);
      await route.continue();
    });
    await page.goto(url);
    await page.getByTestId("main-layout").waitFor({ timeout: 60000 });

    // Home: the figures follow the history. A deletion made elsewhere (here through the core)
    // changes the list and the figures with it.
    const stat = (name) => page.getByTestId(`stat-${name}`).getByTestId("stat-value").innerText();
    await until(async () => (await stat("words")) === "400", "the dictated words");
    assert.equal(await stat("saved"), "4");
    assert.equal(await stat("speed"), "100");
    assert.equal(await page.getByTestId("history-entry").count(), 2);
    assert.deepEqual(await core("DeleteHistoryEntry", ["long"]), { result: null });
    await until(async () => (await page.getByTestId("history-entry").count()) === 1, "the list without the entry");
    await until(async () => (await stat("words")) === "100", "the figures without the entry");
    assert.equal(await stat("saved"), "1");
    assert.equal(await stat("speed"), "100");
    await shot(page, "home-after-delete");
    // And so does one from the list itself.
    await page.getByTestId("history-entry").hover();
    await page.getByRole("button", { name: "Delete" }).click();
    await page.getByText("No transcriptions yet").waitFor();
    await until(async () => (await stat("words")) === "0", "no words without entries");
    assert.equal(await stat("speed"), "0");

    // Dictionary: nothing can be typed before the stored words are read, so no save writes over
    // them; once read, a word is added to them.
    const dictionary = page.getByRole("button", { name: "Dictionary" });
    const input = page.getByPlaceholder("e.g., Kubernetes, OpenAI, GPT-4...");
    const chips = () => page.getByTestId("word-chip").allInnerTexts();
    const storedWords = () => readJson(settingsFile).customWords;
    let release;
    holdReads = new Promise((r) => (release = r));
    await dictionary.click();
    await page.getByRole("heading", { name: "Dictionary" }).waitFor();
    await page.getByText("Loading...").waitFor();
    assert.equal(await input.isDisabled(), true, "no typing before the words are read");
    await shot(page, "dictionary-loading");
    holdReads = null;
    release();
    await until(async () => (await chips()).length === 2, "the stored words");
    assert.equal(await input.isDisabled(), false);
    await input.fill("Playwright");
    await input.press("Enter");
    await until(() => storedWords().length === 3, "the word stored");
    assert.deepEqual(storedWords(), ["Kubernetes", "OpenAI", "Playwright"]);

    // A save that fails (settings.json cannot be written): the stored words come back with the
    // error, and the core's record does not keep the word either.
    renameSync(settingsFile, `${settingsFile}.kept`);
    mkdirSync(settingsFile);
    await input.fill("Unsaved");
    await input.press("Enter");
    const failure = page.getByTestId("dictionary-error");
    await failure.filter({ hasText: /^Failed to save: .+/ }).waitFor();
    await until(async () => !(await chips()).includes("Unsaved"), "the unsaved word gone");
    assert.deepEqual(await chips(), ["Kubernetes", "OpenAI", "Playwright"]);
    assert.deepEqual((await core("GetSettings")).result.customWords, ["Kubernetes", "OpenAI", "Playwright"]);
    await shot(page, "dictionary-save-failed");
    rmSync(settingsFile, { recursive: true });
    renameSync(`${settingsFile}.kept`, settingsFile);
    await page.getByRole("button", { name: "Remove OpenAI" }).click();
    await failure.waitFor({ state: "detached" });
    await until(() => storedWords().length === 2, "the removal stored");
    assert.deepEqual(storedWords(), ["Kubernetes", "Playwright"]);
    // Words that cannot be read cannot be edited.
    assert.equal((await edge({ failCalls: ["GetSettings"] })).status, 200);
    await page.getByRole("button", { name: "Home", exact: true }).click();
    await dictionary.click();
    await failure.filter({ hasText: "Failed to load settings: injected fault" }).waitFor();
    assert.equal(await input.isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Add", exact: true }).isDisabled(), true);
    assert.equal((await edge({ failCalls: [] })).status, 200);

    // Settings: Auto-Polish cannot run without the language model and is drawn off, though
    // polishing is on in the core.
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const polish = page.getByRole("switch", { name: "Auto-Polish" });
    await page.getByTestId("polish-note").waitFor();
    assert.equal((await core("IsPolishEnabled")).result, true);
    assert.equal(await polish.isDisabled(), true);
    assert.equal(await polish.getAttribute("aria-checked"), "false");
    await polish.scrollIntoViewIfNeeded();
    await shot(page, "polish-unavailable");

    // Two switches changed within a few milliseconds: both changes are stored and shown, also
    // when each save's read of the record takes long enough for the other's to start.
    const filler = page.getByRole("switch", { name: "Remove Filler Words" });
    const stutters = page.getByRole("switch", { name: "Collapse Stutters" });
    await until(async () => !(await filler.isDisabled()), "the filters usable");
    const shown = async () => [await filler.getAttribute("aria-checked"), await stutters.getAttribute("aria-checked")];
    const trials = [
      { gap: 0, slow: 150 },
      { gap: 5, slow: 150 },
      { gap: 0, slow: 0 },
      { gap: 5, slow: 0 },
      { gap: 10, slow: 0 },
      { gap: 20, slow: 0 },
    ];
    for (const { gap, slow } of trials) {
      const before = readJson(settingsFile);
      const want = [!before.filterFillerWords, !before.collapseStutters];
      slowReads = slow;
      await page.evaluate(async (ms) => {
        const [a, b] = ["Remove Filler Words", "Collapse Stutters"].map((n) =>
          document.querySelector(`[role=switch][aria-label="${n}"]`),
        );
        a.click();
        if (ms > 0) await new Promise((r) => setTimeout(r, ms));
        b.click();
      }, gap);
      const what = `both filters stored (gap ${gap} ms, reads slowed by ${slow} ms)`;
      await until(() => {
        const s = readJson(settingsFile);
        return s.filterFillerWords === want[0] && s.collapseStutters === want[1];
      }, what, 10000);
      // Settled: what is shown is what is stored.
      await sleep(slow * 2 + 200);
      assert.deepEqual(await shown(), want.map(String), what);
      const s = readJson(settingsFile);
      assert.deepEqual([s.filterFillerWords, s.collapseStutters], want, what);
    }
    // A filter and then "Auto-detect App Context" (saved by an operation of its own) a few
    // milliseconds apart: both are stored and shown. The filter's save reaching the core after
    // the context switch (slowed here) must not write back the record as it was before.
    const autoContext = page.getByRole("switch", { name: "Auto-detect App Context" });
    for (const slow of [150, 0]) {
      for (const gap of [2, 5, 10, 15, 20]) {
        const before = readJson(settingsFile);
        const want = { filterFillerWords: !before.filterFillerWords, disableAutoContext: !before.disableAutoContext };
        slowSaves = slow;
        await page.evaluate(async (ms) => {
          const [a, b] = ["Remove Filler Words", "Auto-detect App Context"].map((n) =>
            document.querySelector(`[role=switch][aria-label="${n}"]`),
          );
          a.click();
          await new Promise((r) => setTimeout(r, ms));
          b.click();
        }, gap);
        const what = `the filter and the automatic context stored (gap ${gap} ms, saves slowed by ${slow} ms)`;
        const stored = () => {
          const s = readJson(settingsFile);
          return s.filterFillerWords === want.filterFillerWords && s.disableAutoContext === want.disableAutoContext;
        };
        await until(stored, what, 5000);
        await sleep(slow * 2 + 200);
        assert.ok(stored(), `${what}, and still after the saves settled`);
        assert.equal(await filler.getAttribute("aria-checked"), String(want.filterFillerWords), what);
        assert.equal(await autoContext.getAttribute("aria-checked"), String(!want.disableAutoContext), what);
        assert.equal((await core("GetDisableAutoContext")).result, want.disableAutoContext, what);
      }
    }
    slowSaves = 0;
    await autoContext.scrollIntoViewIfNeeded();
    await shot(page, "settings-filter-and-context");

    slowReads = 150;
    // The languages saved from their dialog together with a switch: both are stored.
    await page.getByRole("button", { name: "Manage Languages" }).click();
    const dialog = page.getByRole("dialog", { name: "Select Languages" });
    await dialog.getByPlaceholder("Search languages...").fill("germ");
    await dialog.getByRole("button", { name: /German/ }).click();
    const fillerBefore = readJson(settingsFile).filterFillerWords;
    await page.evaluate(() => {
      [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Save Changes").click();
      document.querySelector('[role=switch][aria-label="Remove Filler Words"]').click();
    });
    await until(() => {
      const s = readJson(settingsFile);
      return s.filterFillerWords === !fillerBefore && s.languages.includes("German");
    }, "the languages and the switch stored", 10000);
    slowReads = 0;
    await dialog.waitFor({ state: "detached" });
    await page.getByTestId("saved-languages").getByText("German").waitFor();
    assert.equal(await filler.getAttribute("aria-checked"), String(!fillerBefore));
    await filler.scrollIntoViewIfNeeded();
    await shot(page, "settings-after-quick-saves");

    assert.deepEqual(problems, []);
    // Only the failures caused here were logged.
    const caused = ["Failed to save custom words:", "Failed to load settings:"];
    assert.deepEqual(
      errors.filter((e) => !caused.some((p) => e.startsWith(p))),
      [],
    );
    console.log("view state test passed");
  });
}

runTest(main);
