// The first run's other ways out and the window's own controls, in Debian's Chromium against
// velto-web-harness (the real App and stores), the page talking to the harness as it does in
// Velto's window so that its requests to the window are seen:
// - an onboarding check that fails is tried again and then offers "Retry"; it never shows the
//   first run to a user who finished it;
// - offline: the speech model cannot be downloaded, "Continue without a model" reaches the end,
//   which says that dictation needs a speech model and where to get one;
//   a shortcut save that fails shows why and stays; "Restart Velto" marks the first run done
//   first, so the restarted Velto opens the main window, which shows the missing model (and
//   dictation says so) and downloads it once the network is back;
// - offline, with the recommended model copied into the model folder by hand after its download
//   failed: the models step counts it as done and the last step says all is set;
// - every state has window buttons and a drag region, and at the main window's minimum size
//   (as Velto creates the window) every view and step fits its width.
//   node first_run_paths.test.mjs HARNESS_EXE FRONTEND_STAGE_DIR WHISPER_FIXTURES_DIR
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  control,
  emulateWindow,
  launchBrowser,
  newPage,
  screenshots,
  until,
  windowRequests,
} from "./browser.mjs";
import { bridge, id, onboard, runTest, startHarness, startModelHub, withHarness } from "./harness_client.mjs";

const [harnessExe, stageDir, fixtures] = process.argv.slice(2);
const readJson = (path) => JSON.parse(readFileSync(path, "utf8"));

// The window buttons and the drag region of what the page shows now: the buttons are in the
// window and answer with their requests; a press on the region (beside the buttons) drags.
async function checkChrome(page, what) {
  const close = page.getByRole("button", { name: "Close", exact: true });
  const minimise = page.getByRole("button", { name: "Minimize", exact: true });
  const viewport = page.viewportSize();
  for (const [name, button] of [
    ["Close", close],
    ["Minimize", minimise],
  ]) {
    assert.equal(await button.count(), 1, `${what}: one ${name} button`);
    const box = await button.boundingBox();
    assert.ok(box && box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width, `${what}: ${name} in the window`);
  }
  const bar = page.getByTestId("window-controls").locator("..");
  const barBox = await bar.boundingBox();
  const buttonsBox = await page.getByTestId("window-controls").boundingBox();
  const x = Math.min(buttonsBox.x + buttonsBox.width + 40, barBox.x + barBox.width - 4);
  const y = barBox.y + barBox.height / 2;
  const dragValue = await page.evaluate(
    ([px, py]) => getComputedStyle(document.elementFromPoint(px, py)).getPropertyValue("--velto-drag").trim(),
    [x, y],
  );
  assert.equal(dragValue, "drag", `${what}: a drag region beside the buttons`);
  const before = (await windowRequests(page)).length;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.up();
  await close.click();
  await minimise.click();
  assert.deepEqual(
    (await windowRequests(page)).slice(before),
    [{ window: "drag" }, { window: "hide" }, { window: "minimise" }],
    what,
  );
}

// Nothing of the page is wider than the window.
async function fitsWidth(page, what) {
  const [scroll, client] = await page.evaluate(() => {
    let widest = document.documentElement.scrollWidth;
    for (const el of document.querySelectorAll("[data-testid^=view-], [data-testid^=step-] > div")) {
      widest = Math.max(widest, el.scrollWidth);
    }
    return [widest, document.documentElement.clientWidth];
  });
  assert.ok(scroll <= client, `${what}: ${scroll} px of content in ${client} px`);
}

// Moves the page's clock on a second at a time until `check` holds.
async function runClockUntil(page, check, what) {
  await until(async () => {
    if (await check()) return true;
    await page.clock.runFor(1000);
    return false;
  }, what);
}

function onboardedHome(extra = {}) {
  const home = mkdtempSync(join(tmpdir(), "velto-first-run-paths-"));
  onboard(home, { modelSelectionMode: "manual", ...extra });
  return home;
}

// An onboarded user whose onboarding check fails: tried three times, then an error with Retry;
// never the first run.
async function failedCheck(browser, shot) {
  const home = onboardedHome();
  const harness = startHarness(harnessExe, home);
  let context;
  await withHarness({ harness, home, close: () => context?.close() }, async () => {
    const url = await harness.url;
    const edge = control(url);
    const opened = await newPage(browser);
    context = opened.context;
    const { page, problems } = opened;
    await emulateWindow(page);
    const checks = [];
    page.on("request", (req) => {
      if (req.url().endsWith("/__bridge/call") && req.postDataJSON()?.id === id("IsOnboardingComplete")) checks.push(req);
    });
    await page.clock.install();
    assert.equal((await edge({ failCalls: ["IsOnboardingComplete"] })).status, 200);
    await page.goto(url);
    await page.getByTestId("starting").waitFor({ timeout: 60000 });
    await until(() => checks.length === 1, "the first check");
    await checkChrome(page, "starting");
    await shot(page, "check-starting", { settle: 0 });
    // The next check's timer is set only once the failed answer reaches the page, which a busy
    // machine may delay past any fixed wait: the clock goes on a second at a time until the
    // third check; the page asks no fourth by itself.
    await runClockUntil(page, () => checks.length >= 3, "checks 2 and 3");
    const failed = page.getByTestId("check-failed");
    await failed.getByText("Could not read whether setup is complete: injected fault").waitFor();
    assert.equal(await page.getByRole("heading", { name: "Welcome to Velto" }).count(), 0);
    await page.clock.runFor(5000);
    assert.equal(checks.length, 3, "no more checks until asked");
    await checkChrome(page, "check failed");
    await shot(page, "check-failed");
    assert.equal((await edge({ failCalls: [] })).status, 200);
    await failed.getByRole("button", { name: "Retry" }).click();
    await page.getByTestId("main-layout").waitFor();
    assert.equal(await page.getByRole("heading", { name: "Welcome to Velto" }).count(), 0);

    // A check that fails once and then answers: the main layout, without an error.
    assert.equal((await edge({ failCalls: ["IsOnboardingComplete"] })).status, 200);
    await page.reload();
    await until(() => checks.length === 5, "the first check after the reload");
    assert.equal((await edge({ failCalls: [] })).status, 200);
    const layout = page.getByTestId("main-layout");
    await runClockUntil(page, async () => (await layout.count()) === 1, "the main layout after the reload");
    assert.equal(await failed.count(), 0);
    assert.deepEqual(problems, []);
  });
}

// A new user without a network: the speech model cannot be had, the first run goes on without
// it and ends with a restart; the restarted Velto shows the main window with the missing model.
async function offlineFirstRun(browser, hub, shot) {
  const home = mkdtempSync(join(tmpdir(), "velto-first-run-paths-"));
  const settingsFile = join(home, ".velto", "settings.json");
  let harness = startHarness(harnessExe, home, ["--download-base", hub.base]);
  let context;
  await withHarness({ harness, home: join(home, "unused"), close: () => context?.close() }, async () => {
    const url = await harness.url;
    const edge = control(url);
    const opened = await newPage(browser);
    context = opened.context;
    const { page, problems } = opened;
    await emulateWindow(page);
    await page.goto(url);

    await page.getByRole("heading", { name: "Welcome to Velto" }).waitFor({ timeout: 60000 });
    await checkChrome(page, "welcome");
    await shot(page, "welcome");
    await page.getByRole("button", { name: "Get Started" }).click();
    await page.getByTestId("permission-microphone").and(page.locator("[data-status=granted]")).waitFor();
    await checkChrome(page, "permissions");
    // Both granted here: the step moves on by itself.
    await page.getByRole("heading", { name: "Set your recording shortcuts" }).waitFor();
    await checkChrome(page, "shortcuts");

    // The shortcuts cannot be saved (settings.json is a directory): the step says so and stays.
    renameSync(settingsFile, `${settingsFile}.kept`);
    mkdirSync(settingsFile);
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByTestId("save-error").filter({ hasText: /^Failed to save: .+/ }).waitFor();
    assert.equal(await page.getByRole("heading", { name: "Set your recording shortcuts" }).count(), 1);
    await page.getByTestId("save-error").scrollIntoViewIfNeeded();
    await shot(page, "shortcuts-save-failed");
    rmSync(settingsFile, { recursive: true });
    renameSync(`${settingsFile}.kept`, settingsFile);
    // Registering the hotkeys will fail from here on, so the last step offers a restart.
    assert.equal((await edge({ registration: "fail" })).status, 200);
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByRole("heading", { name: /Set the languages you/ }).waitFor();
    await page.getByRole("button", { name: "Continue", exact: true }).click();

    // Models: nothing can be downloaded; the first run may go on without a speech model.
    await page.getByRole("heading", { name: "Download Models" }).waitFor();
    await page.getByTestId("recommendation").waitFor();
    // The total: the recommended model (194 MB) and the language model as the core sizes it
    // (2.3 GB, the file its download is pinned to).
    await page.getByText("You can change these models later in Settings ~ 2.5 GB total").waitFor();
    assert.equal(await page.getByRole("button", { name: "Continue without a model" }).count(), 0);
    await page.getByRole("button", { name: "Download Recommended Models" }).click();
    // Said in one sentence: what failed and what to do (the address is in the log).
    await page
      .getByTestId("models-error")
      .getByText(/^The download server refused to send the speech model [\w.-]+; try again later, and if it keeps refusing, the log file has the address\.$/)
      .waitFor({ timeout: 60000 });
    const without = page.getByRole("button", { name: "Continue without a model" });
    await without.waitFor({ timeout: 60000 });
    await page.getByRole("button", { name: "Download Recommended Models" }).waitFor();
    await checkChrome(page, "models");
    await shot(page, "models-offline");
    await without.click();

    // The last step: without a speech model it does not say all is set, but what dictation
    // needs and where to get it.
    await page.getByRole("heading", { name: "Dictation needs a speech model" }).waitFor();
    assert.equal(await page.getByRole("heading", { name: "You're all set!" }).count(), 0);
    assert.equal(
      await page.getByTestId("missing-model").innerText(),
      "Download one in Settings \u2192 AI Models once you are online (the main window offers the recommended one), " +
        `or put a model file named ggml-<name>.bin in ${join(home, ".local", "share", "velto", "models")}.`,
    );
    assert.equal(await page.getByTestId("missing-model-line").innerText(), "No speech model installed");
    // A restart is needed; it marks the first run done before it restarts.
    const restart = page.getByRole("button", { name: "Restart Velto" });
    await restart.waitFor();
    await checkChrome(page, "complete");
    await shot(page, "complete-restart");
    await restart.click();
    await until(() => harness.child.exitCode !== null, "the harness to quit for the restart", 30000);
    assert.match(harness.stderr(), /harness: relaunch/);
    assert.deepEqual(readJson(join(home, ".velto", "config.json")), { onboarding_complete: true });
    assert.deepEqual(problems, []);
  });

  // Velto again: the main window, the missing model shown, and dictation says why it cannot run.
  harness = startHarness(harnessExe, home, ["--download-base", hub.base]);
  await withHarness({ harness, home, close: () => context?.close() }, async () => {
    const url = await harness.url;
    const core = bridge(url);
    const opened = await newPage(browser);
    context = opened.context;
    const { page, problems } = opened;
    await emulateWindow(page);
    await page.goto(url);
    await page.getByTestId("main-layout").waitFor({ timeout: 60000 });
    assert.equal(await page.getByRole("heading", { name: "Welcome to Velto" }).count(), 0);
    const banner = page.getByTestId("speech-model-banner");
    await banner.getByText("No speech model installed").waitFor();
    assert.deepEqual(await core("StartTranscription", ["English"]), {
      result: "No speech model is installed. Download one in Settings, AI Models.",
    });
    await shot(page, "main-without-model");
    // Still offline: the banner shows the failure and offers it again.
    await banner.getByRole("button", { name: "Download" }).click();
    await banner
      .getByTestId("speech-model-error")
      .getByText(/^The download server refused to send the speech model [\w.-]+; try again later/)
      .waitFor({ timeout: 60000 });
    await shot(page, "main-model-download-failed");
    // Online: the model is downloaded, becomes active and the banner goes.
    hub.online = true;
    await banner.getByRole("button", { name: "Try Again" }).click();
    await banner.waitFor({ state: "detached", timeout: 60000 });
    const active = await until(async () => {
      const found = (await core("GetModels")).result.find((m) => m.isActive);
      return found?.isDownloaded ? found : null;
    }, "the downloaded model active", 30000);
    await until(() => readJson(join(home, ".velto", "settings.json")).activeWhisperModel === active.name, "stored");
    assert.ok(existsSync(join(home, ".local", "share", "velto", "models", `ggml-${active.name}.bin`)));
    await shot(page, "main-model-downloaded");
    assert.deepEqual(problems, []);
  });
}

// A page on the harness at `url` that talks to it as Velto's window does.
async function windowPage(browser, url) {
  const opened = await newPage(browser);
  await emulateWindow(opened.page);
  await opened.page.goto(url);
  return opened;
}

// Settings says base is the active model, and says nothing of a chosen model that is not
// installed; answers its model state.
async function expectBaseChosenInSettings(page) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const state = page.getByTestId("speech-model-state");
  await state.getByTestId("active-model").getByText("base", { exact: true }).waitFor({ timeout: 30000 });
  await page.locator("[data-testid=model-manager]:not([data-loading])").waitFor();
  assert.equal(await state.getByTestId("chosen-model-note").count(), 0);
  return state;
}

// From the welcome to the models step, with the default shortcuts and languages.
async function toModelsStep(page) {
  await page.getByRole("button", { name: "Get Started" }).click({ timeout: 60000 });
  await page.getByRole("button", { name: "Skip and use defaults" }).click({ timeout: 30000 });
  await page.getByRole("heading", { name: /Set the languages you/ }).waitFor();
  await page.getByRole("button", { name: "Continue", exact: true }).click();
  await page.getByRole("heading", { name: "Download Models" }).waitFor();
}

// A new user without a network who copies the recommended model into the model folder by hand
// (the README's offline route) after its download failed on the models step: the file counts as
// done there (loaded, a green check and Continue, the failure gone), going back and forth says
// the same, and the last step says that all is set.
async function copiedModelFirstRun(browser, hub, shot) {
  hub.online = false;
  const home = mkdtempSync(join(tmpdir(), "velto-first-run-paths-"));
  const harness = startHarness(harnessExe, home, ["--download-base", hub.base]);
  let context;
  await withHarness({ harness, home, close: () => context?.close() }, async () => {
    const url = await harness.url;
    const core = bridge(url);
    const opened = await windowPage(browser, url);
    context = opened.context;
    const { page, problems } = opened;
    await toModelsStep(page);
    const model = (await core("GetModelRecommendation")).result.modelName;
    await page.getByRole("button", { name: "Download Recommended Models" }).click();
    await page.getByTestId("models-error").getByText(/^The download server refused to send the speech model/).waitFor({
      timeout: 60000,
    });

    // Copied in by hand.
    const models = join(home, ".local", "share", "velto", "models");
    mkdirSync(models, { recursive: true });
    copyFileSync(join(fixtures, "for-tests-ggml-tiny.bin"), join(models, `ggml-${model}.bin.part`));
    renameSync(join(models, `ggml-${model}.bin.part`), join(models, `ggml-${model}.bin`));
    const card = page.getByTestId("speech-model");
    const done = page.locator("[data-testid=speech-model][data-done=true]");
    const onward = page.getByRole("button", { name: "Continue", exact: true });
    await done.waitFor({ timeout: 60000 });
    await onward.waitFor();
    // The speech model's failure is gone (the polishing model's, which is optional, stays).
    assert.equal(await page.getByTestId("models-error").getByText(/speech model/).count(), 0, "no failure of the speech model");
    assert.equal(await page.getByRole("button", { name: "Continue without a model" }).count(), 0);
    const status = (await core("GetSpeechModelStatus")).result;
    assert.equal(status.state, "loaded", JSON.stringify(status));
    assert.equal(status.activeModel, model);
    await card.scrollIntoViewIfNeeded();
    await shot(page, "models-copied-in");

    // Back and forth: the same.
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("heading", { name: /Set the languages you/ }).waitFor();
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByRole("heading", { name: "Download Models" }).waitFor();
    await done.waitFor({ timeout: 30000 });
    await onward.click();
    await page.getByRole("heading", { name: "You're all set!" }).waitFor({ timeout: 30000 });
    assert.equal(await page.getByRole("heading", { name: "Dictation needs a speech model" }).count(), 0);
    await shot(page, "complete-with-copied-model");
    assert.deepEqual(problems, []);
  });
}

// A new user without a network who puts a model of their own (base, not the recommended one) in
// the model folder, before the recommended download was tried or after it failed: the models
// step names it as the model set up, and the recommended one as waiting; each button's size is
// what it fetches. The first run ends in the main window without an offer of a download that
// can only fail, and Settings shows base as the chosen model. A later start that can download
// offers the recommended model; a download of it that fails and "Keep Current Model" leave base
// the chosen model.
async function ownModelFirstRun(browser, hub, shot, { tryDownloadFirst }) {
  const what = tryDownloadFirst ? "after-failed-download" : "before-download";
  hub.online = false;
  const home = mkdtempSync(join(tmpdir(), "velto-first-run-paths-"));
  const models = join(home, ".local", "share", "velto", "models");
  const readSettings = () => readJson(join(home, ".velto", "settings.json"));
  let harness = startHarness(harnessExe, home, ["--download-base", hub.base]);
  let context;
  await withHarness({ harness, home: join(home, "unused"), close: () => context?.close() }, async () => {
    const url = await harness.url;
    const core = bridge(url);
    const opened = await windowPage(browser, url);
    context = opened.context;
    const { page, problems } = opened;
    await toModelsStep(page);
    const rec = (await core("GetModelRecommendation")).result;
    assert.equal(rec.modelName, "small.en-q5_1");
    const llmSize = (await core("GetLLMStatus")).result.modelSize;
    assert.equal(llmSize, "2.3 GB");
    // Before anything is there, the one button fetches both models.
    const total = page.getByText(/^You can change these models later in Settings/);
    await page.getByText("You can change these models later in Settings ~ 2.5 GB total", { exact: true }).waitFor();
    if (tryDownloadFirst) {
      await page.getByRole("button", { name: "Download Recommended Models" }).click();
      await page.getByTestId("models-error").getByText(/^The download server refused to send the speech model/).waitFor({
        timeout: 60000,
      });
    }
    mkdirSync(models, { recursive: true });
    copyFileSync(join(fixtures, "for-tests-ggml-tiny.bin"), join(models, "ggml-base.bin.part"));
    renameSync(join(models, "ggml-base.bin.part"), join(models, "ggml-base.bin"));
    await page.locator("[data-testid=speech-model][data-done=true]").getByText("base, in use").waitFor({ timeout: 60000 });
    // base is what this step set up; the recommended model waits, and is not counted in a total
    // that no button fetches.
    const box = page.getByTestId("recommendation");
    assert.equal(
      await box.innerText(),
      "base (in use, from your model folder)\n" +
        "small.en-q5_1 (194 MB) is recommended for your languages: Velto offers it once it can be downloaded, and " +
        "Settings \u2192 AI Models has it whenever you want it.",
    );
    assert.equal(await total.innerText(), "You can change these models later in Settings.");
    const polish = page.getByRole("button", { name: "Download Polishing Model (2.3 GB)" });
    if (tryDownloadFirst) await page.getByTestId("models-error").getByText(/polishing model/).waitFor();
    await polish.waitFor();
    await shot(page, `own-model-${what}`);
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByRole("heading", { name: "You're all set!" }).waitFor({ timeout: 30000 });
    const checked = page.waitForResponse(
      (r) => r.url().endsWith("/__bridge/call") && r.request().postDataJSON()?.id === id("NeedsModelMigration"),
    );
    await page.getByRole("button", { name: /Start Using Velto|Continue without restart|Continue anyway/ }).click();
    await page.getByTestId("main-layout").waitFor({ timeout: 30000 });
    assert.deepEqual(await (await checked).json(), { result: [false, rec] });
    // The chosen model is base, and no choice of a model that is not there was stored.
    await until(() => readSettings().activeWhisperModel === "base", "base stored as the chosen model");
    assert.equal(readSettings().modelSelectionMode, "");
    const state = await expectBaseChosenInSettings(page);
    assert.equal(await page.getByRole("dialog", { name: "We found a better model for you" }).count(), 0);
    await state.scrollIntoViewIfNeeded();
    await shot(page, `own-model-${what}-settings`);
    assert.deepEqual(problems, []);
  });
  if (tryDownloadFirst) {
    rmSync(home, { recursive: true, force: true });
    return;
  }

  // A later start that can download offers the recommended model. Its download fails after all;
  // the user keeps base.
  hub.online = true;
  harness = startHarness(harnessExe, home, ["--download-base", hub.base]);
  await withHarness({ harness, home, close: () => context?.close() }, async () => {
    const url = await harness.url;
    const opened = await windowPage(browser, url);
    context = opened.context;
    const { page, problems } = opened;
    const dialog = page.getByRole("dialog", { name: "We found a better model for you" });
    await dialog.waitFor({ timeout: 60000 });
    assert.equal(await dialog.getByTestId("recommended-model").innerText(), "small.en-q5_1");
    hub.online = false;
    await dialog.getByRole("button", { name: "Switch to Recommended" }).click();
    await dialog.getByTestId("recommendation-error").getByText(/^The download server refused/).waitFor({ timeout: 60000 });
    await dialog.getByRole("button", { name: "Keep Current Model" }).click();
    await dialog.waitFor({ state: "detached" });
    await until(() => readSettings().activeWhisperModel === "base", "base kept as the chosen model");
    assert.equal(readSettings().modelSelectionMode, "manual");
    const state = await expectBaseChosenInSettings(page);
    await state.scrollIntoViewIfNeeded();
    await shot(page, "own-model-kept-settings");
    assert.deepEqual(problems, []);
  });
}

// The main window at the size Velto creates it with and at its minimum: window buttons and a
// drag region, and nothing wider than the window, in every view; the narrow window's sidebar
// opens from its button.
async function windowSizes(browser, shot) {
  const home = onboardedHome({ customWords: ["Kubernetes"] });
  const harness = startHarness(harnessExe, home);
  let context;
  await withHarness({ harness, home, close: () => context?.close() }, async () => {
    const url = await harness.url;
    const options = (await control(url)({ query: "mainWindow" })).body;
    assert.equal(options.frameless, true);
    const opened = await newPage(browser, { width: options.width, height: options.height });
    context = opened.context;
    const { page, problems } = opened;
    await emulateWindow(page);
    await page.goto(url);
    await page.getByTestId("main-layout").waitFor({ timeout: 60000 });
    await checkChrome(page, "main layout");

    // The minimum the window can be given is one at which the layout still works.
    assert.ok(options.minWidth >= 480 && options.minHeight >= 480, JSON.stringify(options));
    await page.setViewportSize({ width: options.minWidth, height: options.minHeight });
    await until(async () => (await page.getByTestId("sidebar").count()) === 0, "the narrow layout");
    await checkChrome(page, "narrow main layout");
    const views = [
      ["Home", "view-history"],
      ["Transcriptions", "view-transcriptions"],
      ["Dictionary", "view-dictionary"],
      ["Personalize", "view-context-routing"],
      ["Settings", "view-settings"],
    ];
    for (const [label, testId] of views) {
      await page.getByRole("button", { name: "Open sidebar" }).click();
      const sheet = page.getByRole("dialog", { name: "Sidebar" });
      await sheet.getByRole("button", { name: label, exact: true }).click();
      await sheet.waitFor({ state: "detached" });
      await page.getByTestId(testId).waitFor();
      await page.waitForTimeout(300);
      await fitsWidth(page, `${label} at ${options.minWidth} px`);
      await shot(page, `minimum-${testId}`);
    }
    assert.deepEqual(problems, []);
  });

  // The first run's steps at the minimum size.
  const fresh = mkdtempSync(join(tmpdir(), "velto-first-run-paths-"));
  const second = startHarness(harnessExe, fresh);
  await withHarness({ harness: second, home: fresh, close: () => context?.close() }, async () => {
    const url = await second.url;
    const edge = control(url);
    const options = (await edge({ query: "mainWindow" })).body;
    const opened = await newPage(browser, { width: options.minWidth, height: options.minHeight });
    context = opened.context;
    const { page, problems } = opened;
    await emulateWindow(page);
    // The display offers no input control: the permissions step says so (no button) and lets the
    // user go on.
    assert.equal((await edge({ accessibility: false })).status, 200);
    await page.goto(url);
    const click = (name) => () => page.getByRole("button", { name, exact: true }).click();
    const steps = [
      ["welcome", "Welcome to Velto", click("Get Started")],
      [
        "permissions",
        "Set up Velto on your",
        async () => {
          await page.getByTestId("permission-accessibility-problem").waitFor();
          assert.equal((await edge({ accessibility: true })).status, 200);
          await click("Continue")();
        },
      ],
      ["shortcuts", "Set your recording shortcuts", click("Skip and use defaults")],
      ["languages", "Set the languages you", click("Continue")],
      ["models", "Download Models", null],
    ];
    for (const [name, heading, next] of steps) {
      await page.getByRole("heading", { name: new RegExp(heading) }).waitFor({ timeout: 60000 });
      await page.waitForTimeout(300);
      await fitsWidth(page, `step ${name} at ${options.minWidth} px`);
      await checkChrome(page, `step ${name} at the minimum size`);
      await shot(page, `minimum-step-${name}`);
      if (next) await next();
    }
    assert.deepEqual(problems, []);
  });
}

async function main() {
  // The model hub: offline (every file 404) until told otherwise.
  const hub = await startModelHub(fixtures, { online: false });
  const shot = screenshots("first-run-paths");
  let browser;
  try {
    browser = await launchBrowser(stageDir);
    await failedCheck(browser, shot);
    await offlineFirstRun(browser, hub, shot);
    await copiedModelFirstRun(browser, hub, shot);
    await ownModelFirstRun(browser, hub, shot, { tryDownloadFirst: false });
    await ownModelFirstRun(browser, hub, shot, { tryDownloadFirst: true });
    await windowSizes(browser, shot);
    console.log("first run paths test passed");
  } finally {
    await browser?.close();
    hub.server.close();
  }
}

runTest(main);
