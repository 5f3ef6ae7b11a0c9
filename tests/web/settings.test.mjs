// The Settings view and the hotkey banner in Debian's Chromium against velto-web-harness (the
// real App and stores in a fresh HOME, onboarding done, the language model present):
// shortcuts recorded through the harness's key recorder and cleared, switches and the default
// context, each reflected in settings.json, the App's state and the registered hotkeys; saves
// that fail (a directory in settings.json's place) going back with the error shown; sections
// whose calls fail showing their error while the others work; one shortcut field recording at a
// time; then the banner: a display without the input extensions, a combination another program
// holds (with a bounded number of health checks over 10 s of page clock, "Change Shortcut" and
// "Retry"), and a failed hook with "Restart Velto", which ends the harness.
//   node settings.test.mjs HARNESS_EXE FRONTEND_STAGE_DIR
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { control, launchBrowser, newPage, screenshots, until } from "./browser.mjs";
import { bridge, id, installFakeLanguageModel, onboard, runTest, startHarness, withHarness } from "./harness_client.mjs";
import { consoleErrors, tabWalk } from "./keyboard_walk.mjs";

const [harnessExe, stageDir] = process.argv.slice(2);

const readJson = (path) => JSON.parse(readFileSync(path, "utf8"));

// A home whose first run is done and whose language model counts as installed (its server is
// never started here).
function makeHome() {
  const home = mkdtempSync(join(tmpdir(), "velto-settings-"));
  installFakeLanguageModel(home);
  onboard(home);
  return home;
}

async function main() {
  const home = makeHome();
  const settingsFile = join(home, ".velto", "settings.json");
  const harness = startHarness(harnessExe, home);
  let browser;
  await withHarness({ harness, home, close: () => browser?.close() }, async () => {
    const url = await harness.url;
    const edge = control(url);
    const core = bridge(url);
    const registered = async () => (await edge({ query: "hotkeys" })).body;
    const shot = screenshots("settings");
    browser = await launchBrowser(stageDir);
    const { page, problems } = await newPage(browser);
    const errors = consoleErrors(page);
    const logged = [];
    page.on("console", (msg) => logged.push(msg.text()));
    await page.emulateMedia({ reducedMotion: "reduce", colorScheme: "light" });
    await page.clock.install();
    const healthChecks = [];
    page.on("request", (req) => {
      if (!req.url().endsWith("/__bridge/call")) return;
      if (JSON.parse(req.postData() ?? "{}").id === id("CheckHotkeyHealth")) healthChecks.push(Date.now());
    });

    // The model choice is made (the first run makes it), so the main window offers no model
    // over the views.
    assert.equal((await core("SetModelSelectionMode", ["manual"])).error, undefined);
    await page.goto(url);
    await page.getByTestId("main-layout").waitFor({ timeout: 60000 });
    const openSettings = async () => {
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
    };
    await openSettings();
    const view = page.getByTestId("settings-view");
    const version = (await core("GetAppVersion")).result;
    await view.getByText(`Version ${version}`, { exact: true }).waitFor();
    const pushToTalk = page.locator("#push-to-talk");
    const handsFree = page.locator("#hands-free");
    await until(async () => (await registered()).registered, "the hotkeys registered at start-up", 30000);
    const defaults = readJson(settingsFile);
    await pushToTalk.filter({ hasText: defaults.hotkey }).waitFor();
    await handsFree.filter({ hasText: defaults.handsFreeHotkey }).waitFor();
    const polish = page.getByRole("switch", { name: "Auto-Polish" });
    await until(async () => !(await polish.isDisabled()), "Auto-Polish to be usable");
    assert.equal(await page.getByTestId("polish-note").count(), 0, "no amber note with the model installed");
    await shot(page, "light");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "dark");
    await page.emulateMedia({ colorScheme: "light" });

    // A recorded shortcut is saved at once and registered; a recording that hears nothing gives
    // the user 15 s to think, then gives up, keeps the value and says so in the field; clearing
    // saves an empty shortcut (the core registers its default then).
    const record = async (field, steps) => {
      await field.click();
      await field.and(page.locator("[data-listening=true]")).waitFor();
      assert.equal((await edge({ recorder: steps })).status, 200);
      await field.and(page.locator("[data-recording=false]")).waitFor();
    };
    await record(pushToTalk, [
      { hotkeyString: "Ctrl", isComplete: false },
      { hotkeyString: "Ctrl+Alt+K", isComplete: true },
    ]);
    await pushToTalk.filter({ hasText: "Ctrl+Alt+K" }).waitFor();
    await until(() => readJson(settingsFile).hotkey === "Ctrl+Alt+K", "the new hotkey in settings.json");
    await until(async () => (await registered()).hotkey === "Ctrl+Alt+K", "the new hotkey registered");
    await pushToTalk.click();
    await pushToTalk.and(page.locator("[data-listening=true]")).waitFor();
    await shot(page, "recording");
    await page.clock.fastForward(5100);
    assert.equal(await pushToTalk.getAttribute("data-recording"), "true", "still listening after 5 s");
    await page.clock.fastForward(10000);
    await pushToTalk.and(page.locator("[data-recording=false]")).waitFor();
    await pushToTalk.filter({ hasText: "Ctrl+Alt+K" }).waitFor();
    const pushToTalkRow = page.getByText("Hold to record, release to stop.").locator("xpath=../..");
    await pushToTalkRow
      .getByTestId("recorder-notice")
      .filter({ hasText: "No keys were heard. Click the field, then press your shortcut." })
      .waitFor();
    await shot(page, "no-keys-heard");
    assert.equal(readJson(settingsFile).hotkey, "Ctrl+Alt+K");
    await until(() => logged.some((t) => t.includes("No keys were heard within 15 s")), "the time-out logged");
    // The display offers XInput2 here: the log does not send the user looking for it.
    assert.ok(!logged.some((t) => t.includes("XInput2")), logged.join("\n"));
    // The recorder was stopped: it takes no more key events.
    await until(async () => (await edge({ recorder: [] })).status === 409, "the recorder to stop");
    const handsFreeRow = page.getByText("Toggle continuous recording mode.").locator("xpath=../..");
    await handsFreeRow.getByRole("button", { name: "Clear hotkey" }).click();
    await handsFree.filter({ hasText: "Ctrl+Shift+Enter" }).waitFor();
    await until(() => readJson(settingsFile).handsFreeHotkey === "", "the cleared shortcut in settings.json");
    await until(async () => (await registered()).handsFreeHotkey === "Ctrl+Shift+Enter", "the default registered");
    // One field records at a time: starting the second stops the first, which keeps its value,
    // and the keys go to the second.
    await pushToTalk.click();
    await pushToTalk.and(page.locator("[data-listening=true]")).waitFor();
    await handsFree.click();
    await pushToTalk.and(page.locator("[data-recording=false]")).waitFor();
    await handsFree.and(page.locator("[data-listening=true]")).waitFor();
    assert.equal((await edge({ recorder: [{ hotkeyString: "Ctrl+Alt+M", isComplete: true }] })).status, 200);
    await handsFree.and(page.locator("[data-recording=false]")).waitFor();
    await handsFree.filter({ hasText: "Ctrl+Alt+M" }).waitFor();
    await pushToTalk.filter({ hasText: "Ctrl+Alt+K" }).waitFor();
    await until(() => readJson(settingsFile).handsFreeHotkey === "Ctrl+Alt+M", "the second field's shortcut saved");
    assert.equal(readJson(settingsFile).hotkey, "Ctrl+Alt+K");
    // A recording the core refuses to start does not leave the field pulsing.
    assert.equal((await edge({ failCalls: ["StartHotkeyRecording"] })).status, 200);
    await pushToTalk.click();
    await pushToTalk.and(page.locator("[data-recording=false]")).waitFor();
    await pushToTalk.filter({ hasText: "Ctrl+Alt+K" }).waitFor();
    await pushToTalkRow.getByTestId("recorder-notice").filter({ hasText: /^Velto cannot listen for keys: .+/ }).waitFor();
    assert.equal((await edge({ failCalls: [] })).status, 200);
    // A second shortcut for hands-free.
    await record(handsFree, [{ hotkeyString: "Ctrl+Alt+H", isComplete: true }]);
    await until(() => readJson(settingsFile).handsFreeHotkey === "Ctrl+Alt+H", "the hands-free hotkey saved");

    // Space let go over the recording field does not press it: the recording goes on, and the
    // default shortcut can be recorded again. A new recording clears the field's last word.
    await pushToTalk.click();
    await pushToTalk.and(page.locator("[data-listening=true]")).waitFor();
    assert.equal(await pushToTalkRow.getByTestId("recorder-notice").count(), 0);
    for (const key of ["Control", "Shift"]) await page.keyboard.down(key);
    await page.keyboard.press("Space");
    for (const key of ["Shift", "Control"]) await page.keyboard.up(key);
    assert.equal(await pushToTalk.getAttribute("data-recording"), "true", "Space ended the recording");
    assert.equal(
      (
        await edge({
          recorder: [
            { hotkeyString: "Ctrl+Shift+Space", isComplete: false },
            { hotkeyString: "Ctrl+Shift+Space", isComplete: true },
          ],
        })
      ).status,
      200,
    );
    await pushToTalk.and(page.locator("[data-recording=false]")).waitFor();
    await pushToTalk.filter({ hasText: "Ctrl+Shift+Space" }).waitFor();
    await until(() => readJson(settingsFile).hotkey === "Ctrl+Shift+Space", "the default shortcut saved again");
    await until(async () => (await registered()).hotkey === "Ctrl+Shift+Space", "the default registered again");

    // A combination other programs use is saved only once the user has seen the warning and
    // chosen to keep it.
    const handsFreeWarning = page.getByTestId("hands-free-warning");
    await record(handsFree, [{ hotkeyString: "Ctrl+C", isComplete: true }]);
    await handsFreeWarning.filter({ hasText: "This conflicts with system shortcut: Copy" }).waitFor();
    await handsFreeWarning.getByText("While Velto runs, Ctrl+C is Velto's: other programs no longer receive it.").waitFor();
    // The field shows the combination the question is about; nothing is saved until the answer,
    // and "Cancel" brings the stored one back.
    assert.equal((await handsFree.innerText()).trim(), "Ctrl+C");
    await shot(page, "shortcut-warning");
    assert.equal(readJson(settingsFile).handsFreeHotkey, "Ctrl+Alt+H");
    await handsFreeWarning.getByRole("button", { name: "Cancel" }).click();
    await handsFreeWarning.waitFor({ state: "detached" });
    await handsFree.filter({ hasText: "Ctrl+Alt+H" }).waitFor();
    assert.equal(readJson(settingsFile).handsFreeHotkey, "Ctrl+Alt+H");
    await record(handsFree, [{ hotkeyString: "Ctrl+C", isComplete: true }]);
    await handsFreeWarning.getByRole("button", { name: "Use Ctrl+C Anyway" }).click();
    await handsFreeWarning.waitFor({ state: "detached" });
    await handsFree.filter({ hasText: "Ctrl+C" }).waitFor();
    await until(() => readJson(settingsFile).handsFreeHotkey === "Ctrl+C", "the kept shortcut saved");
    await until(async () => (await registered()).handsFreeHotkey === "Ctrl+C", "the kept shortcut registered");
    // Refused, and nothing saved: the keys Velto pastes with, the other field's combination
    // (however it is written), and what is no shortcut at all.
    const pushToTalkError = page.getByTestId("push-to-talk-error");
    for (const [combo, error] of [
      ["Ctrl+V", "Velto sends Ctrl+V to paste text, so it cannot be a shortcut"],
      ["Ctrl+Shift+V", "Velto sends Ctrl+Shift+V to paste text, so it cannot be a shortcut"],
      ["ctrl+c", "Hands Free already uses Ctrl+C"],
      ["Ctrl", "Modifier-only hotkeys require at least two modifiers (e.g., Ctrl+Shift)"],
    ]) {
      await record(pushToTalk, [{ hotkeyString: combo, isComplete: true }]);
      await pushToTalkError.filter({ hasText: error }).waitFor();
      await pushToTalk.filter({ hasText: "Ctrl+Shift+Space" }).waitFor();
      assert.equal(readJson(settingsFile).hotkey, "Ctrl+Shift+Space", combo);
      if (combo === "Ctrl+V") await shot(page, "shortcut-refused");
    }
    // Cleared, hands-free would take its default: not while push-to-talk has it.
    await record(pushToTalk, [{ hotkeyString: "Ctrl+Shift+Enter", isComplete: true }]);
    await until(() => readJson(settingsFile).hotkey === "Ctrl+Shift+Enter", "push-to-talk on the hands-free default");
    await handsFreeRow.getByRole("button", { name: "Clear hotkey" }).click();
    await page.getByTestId("hands-free-error").filter({ hasText: "Push to Talk already uses Ctrl+Shift+Enter" }).waitFor();
    assert.equal(readJson(settingsFile).handsFreeHotkey, "Ctrl+C");
    // Back to the shortcuts the rest of this test expects.
    await record(pushToTalk, [{ hotkeyString: "Ctrl+Alt+K", isComplete: true }]);
    await record(handsFree, [{ hotkeyString: "Ctrl+Alt+H", isComplete: true }]);
    await until(
      () => readJson(settingsFile).hotkey === "Ctrl+Alt+K" && readJson(settingsFile).handsFreeHotkey === "Ctrl+Alt+H",
      "the shortcuts back",
    );

    // Filters save into the record read afresh: a change made elsewhere in the meantime stays.
    const filler = page.getByRole("switch", { name: "Remove Filler Words" });
    const stutters = page.getByRole("switch", { name: "Collapse Stutters" });
    const fillerBefore = readJson(settingsFile).filterFillerWords;
    assert.equal((await core("SetModelSelectionMode", ["auto"])).error, undefined);
    await filler.click();
    await until(() => readJson(settingsFile).filterFillerWords === !fillerBefore, "the filler filter saved");
    assert.equal(readJson(settingsFile).modelSelectionMode, "auto");
    const stuttersBefore = readJson(settingsFile).collapseStutters;
    await stutters.click();
    await until(() => readJson(settingsFile).collapseStutters === !stuttersBefore, "the stutter filter saved");

    // Auto-context off shows the default context, whose choice is saved; on hides it.
    const autoContext = page.getByRole("switch", { name: "Auto-detect App Context" });
    assert.equal(await autoContext.getAttribute("aria-checked"), "true");
    await autoContext.click();
    const defaultContext = page.getByRole("combobox", { name: "Default Context" });
    await defaultContext.filter({ hasText: "General" }).waitFor();
    await until(() => readJson(settingsFile).disableAutoContext === true, "auto-context off in settings.json");
    await defaultContext.click();
    const options = await page.getByRole("option").allInnerTexts();
    assert.deepEqual(options, ["Email", "Messaging", "Notes", "Coding", "General"]);
    await shot(page, "default-context");
    await page.getByRole("option", { name: "Coding" }).click();
    await until(() => readJson(settingsFile).defaultCategory === "coding", "the default context saved");
    await defaultContext.filter({ hasText: "Coding" }).waitFor();
    await autoContext.click();
    await defaultContext.waitFor({ state: "detached" });
    await until(() => readJson(settingsFile).disableAutoContext === false, "auto-context on in settings.json");

    // Polishing is App state.
    assert.equal((await core("IsPolishEnabled")).result, true);
    await polish.click();
    await until(async () => (await core("IsPolishEnabled")).result === false, "polishing off in the core");
    await polish.click();
    await until(async () => (await core("IsPolishEnabled")).result === true, "polishing on in the core");

    // The log file is revealed by the desktop.
    await page.getByRole("button", { name: "Show Log File" }).click();
    await until(() => /harness: not started.*xdg-open/.test(harness.stderr()), "the log's directory opened");
    assert.equal(await page.getByTestId("support-error").count(), 0);

    // Saves that fail: settings.json cannot be written. Each control goes back to the stored
    // value with the error in its section, and the core's record holds the old value too.
    const stored = readJson(settingsFile);
    renameSync(settingsFile, `${settingsFile}.kept`);
    mkdirSync(settingsFile);
    await filler.click();
    const filtersError = page.getByTestId("filters-error");
    await filtersError.filter({ hasText: /^Failed to save: / }).waitFor();
    assert.equal(await filler.getAttribute("aria-checked"), String(stored.filterFillerWords));
    assert.equal((await core("GetSettings")).result.filterFillerWords, stored.filterFillerWords);
    await autoContext.click();
    await page.getByTestId("preferences-error").filter({ hasText: /^Failed to save: / }).waitFor();
    assert.equal(await autoContext.getAttribute("aria-checked"), "true");
    assert.equal((await core("GetDisableAutoContext")).result, false);
    await record(pushToTalk, [{ hotkeyString: "Ctrl+Alt+J", isComplete: true }]);
    await page.getByTestId("shortcuts-error").filter({ hasText: /^Failed to save: / }).waitFor();
    await pushToTalk.filter({ hasText: "Ctrl+Alt+K" }).waitFor();
    assert.equal((await core("GetSettings")).result.hotkey, "Ctrl+Alt+K");
    assert.equal((await registered()).hotkey, "Ctrl+Alt+K");
    await shot(page, "save-failed");
    // Writable again: the next change saves and clears the error.
    rmSync(settingsFile, { recursive: true });
    renameSync(`${settingsFile}.kept`, settingsFile);
    await filler.click();
    await filtersError.waitFor({ state: "detached" });
    await until(() => readJson(settingsFile).filterFillerWords === !stored.filterFillerWords, "the filter saved");

    // One failing call does not blank the view: its sections show the error, the others work.
    const leaveAndReturn = async () => {
      await page.getByRole("button", { name: "Home", exact: true }).click();
      await page.getByTestId("view-history").waitFor();
      await openSettings();
    };
    assert.equal((await edge({ failCalls: ["GetSettings"] })).status, 200);
    await leaveAndReturn();
    await page.getByTestId("shortcuts-error").filter({ hasText: "Failed to load settings: injected fault" }).waitFor();
    await page.getByTestId("filters-error").filter({ hasText: "Failed to load settings: injected fault" }).waitFor();
    assert.equal(await pushToTalk.isDisabled(), true);
    assert.equal(await filler.isDisabled(), true);
    await until(async () => !(await polish.isDisabled()), "Auto-Polish usable without the settings record");
    assert.equal(await autoContext.isDisabled(), false);
    await view.getByText(`Version ${version}`, { exact: true }).waitFor();
    assert.equal(await page.getByTestId("preferences-error").count(), 0);
    await shot(page, "settings-record-failed");
    assert.equal((await edge({ failCalls: ["IsPolishEnabled", "GetCategoryOrder", "GetAppVersion"] })).status, 200);
    await leaveAndReturn();
    await page.getByTestId("preferences-error").filter({ hasText: "Failed to load settings: injected fault" }).waitFor();
    await pushToTalk.filter({ hasText: "Ctrl+Alt+K" }).waitFor();
    assert.equal(await filler.isDisabled(), false);
    assert.equal(await polish.isDisabled(), true);
    assert.equal(await autoContext.isDisabled(), true);
    assert.equal(await page.getByTestId("shortcuts-error").count(), 0);
    await page.getByRole("button", { name: "Manage Languages" }).waitFor();
    assert.equal((await edge({ failCalls: [] })).status, 200);
    await leaveAndReturn();
    await until(async () => !(await autoContext.isDisabled()), "the view whole again");

    // Keyboard: every control of the view is reached with Tab and has a name.
    const walked = await tabWalk(page, 80);
    const unnamed = walked.filter((w) => w.name === "");
    assert.deepEqual(unnamed, [], "every focusable element is named");
    for (const name of [
      "Push to Talk: Ctrl+Alt+K",
      "Hands Free: Ctrl+Alt+H",
      "Clear hotkey",
      "Auto-Polish",
      "Auto-detect App Context",
      "Remove Filler Words",
      "Collapse Stutters",
      "Manage Languages",
      "Show Log File",
    ]) {
      assert.ok(walked.some((w) => w.name === name), `${name} reached by Tab: ${JSON.stringify(walked)}`);
    }
    // A switch works from the keyboard.
    await stutters.focus();
    const stuttersNow = readJson(settingsFile).collapseStutters;
    await page.keyboard.press("Space");
    await until(() => readJson(settingsFile).collapseStutters === !stuttersNow, "a switch toggled by keyboard");
    const snapshot = await view.ariaSnapshot();
    for (const line of ['heading "Settings"', 'region "Shortcuts"', 'switch "Auto-Polish"', 'button "Show Log File"']) {
      assert.ok(snapshot.includes(line), `${line} in the accessibility tree:\n${snapshot}`);
    }

    // The hotkey banner. A display without the input extensions: the hotkeys still work, the
    // banner says what the display lacks and offers no control that cannot work here; a
    // dismissal lasts until the next check.
    const banner = page.getByTestId("hotkey-banner");
    const bannerButtons = () =>
      banner.getByRole("button").evaluateAll((bs) => bs.map((b) => b.getAttribute("aria-label") || b.innerText.trim()));
    assert.equal(await banner.count(), 0);
    assert.equal((await edge({ accessibility: false })).status, 200);
    await page.clock.fastForward(3000);
    await banner.getByText("Velto cannot control input on this display").waitFor();
    await banner
      .filter({
        hasText:
          "This X display does not offer the XTEST and XInput2 extensions, which Velto needs to paste text into " +
          "other programs and to record shortcuts.",
      })
      .waitFor();
    assert.deepEqual(await bannerButtons(), ["Dismiss"]);
    await shot(page, "banner-extensions");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "banner-extensions-dark");
    await page.emulateMedia({ colorScheme: "light" });
    await banner.getByRole("button", { name: "Dismiss" }).click();
    await banner.waitFor({ state: "detached" });
    await page.clock.fastForward(3000);
    await banner.waitFor();

    // Input control back, but another program holds the hands-free combination: the hold key is
    // still registered, the banner names the taken one and offers another shortcut or another
    // try, not a restart; the core's own retry is rate-limited, and the banner neither loops nor
    // floods the core.
    assert.equal((await edge({ accessibility: true })).status, 200);
    assert.equal((await edge({ taken: ["Ctrl+Alt+H"] })).status, 200);
    const attemptsBefore = (await registered()).attempts;
    await core("RetryHotkeyRegistration");
    const partly = await registered();
    assert.equal(partly.holdActive, true);
    assert.equal(partly.handsFreeActive, false);
    await banner.getByText("The hands-free shortcut is not working").waitFor();
    await banner.filter({ hasText: "Ctrl+Alt+H is used by another program." }).waitFor();
    assert.deepEqual(await bannerButtons(), ["Change Shortcut", "Retry", "Dismiss"]);
    await shot(page, "banner-taken");
    // The page clock stands still but for the 10 s it is moved on. It runs on while the pause is
    // asked for: on a busy machine past a time read from it a moment before, so it is asked again.
    for (let attempt = 1; ; attempt++) {
      try {
        await page.clock.pauseAt(await page.evaluate(() => Date.now() + 20));
        break;
      } catch (e) {
        if (attempt >= 5 || !/fast-forward to the past/.test(String(e))) throw e;
      }
    }
    const checksBefore = healthChecks.length;
    for (let i = 0; i < 20; i++) {
      await page.clock.runFor(500);
      await page.waitForTimeout(50);
    }
    await page.waitForTimeout(500);
    await page.clock.resume();
    const checks = healthChecks.length - checksBefore;
    const attempts = (await registered()).attempts - attemptsBefore;
    console.log(`over 10 s of page clock: ${checks} health checks, ${attempts} registration attempts`);
    // One every 3 s.
    assert.ok(checks >= 3 && checks <= 4, `health checks over 10 s: ${checks}`);
    // The retry asked for above and the core's own retry at most once per 10 s (twice only on a
    // machine slow enough to take 10 s of real time here).
    assert.ok(attempts <= 4, `registration attempts: ${attempts}`);
    // The banner stays dismissed at most until the next failure report.
    await banner.getByRole("button", { name: "Dismiss" }).click();
    await banner.waitFor({ state: "detached" });
    await core("RetryHotkeyRegistration");
    await banner.waitFor();

    // "Change Shortcut" opens Settings at its Shortcuts with the taken one's field focused.
    await page.getByRole("button", { name: "Home", exact: true }).click();
    await page.getByTestId("view-history").waitFor();
    await banner.getByRole("button", { name: "Change Shortcut" }).click();
    await page.getByTestId("view-settings").waitFor();
    await until(async () => (await page.evaluate(() => document.activeElement?.id)) === "hands-free", "the field focused");
    const shortcutsTop = (await page.getByTestId("section-shortcuts").boundingBox()).y;
    assert.ok(shortcutsTop >= 0 && shortcutsTop < 700, `the Shortcuts section in view: ${shortcutsTop}`);
    await shot(page, "change-shortcut");

    // Keys free again: "Retry" takes the freed one and the banner goes.
    assert.equal((await edge({ taken: [] })).status, 200);
    await banner.getByRole("button", { name: "Retry" }).click();
    await banner.waitFor({ state: "detached" });
    assert.equal((await registered()).handsFreeActive, true);

    assert.deepEqual(problems, []);
    const allowed = [
      /^Failed to update (filterFillerWords|hotkey):/,
      /^Failed to start native recording:/,
      /^Failed to set auto-context:/,
      /^Failed to load settings:/,
      // The AI Models section reads the same record for its selection mode.
      /^Failed to load auto mode settings:/,
      /^Failed to load resource/,
    ];
    const unexpected = errors.filter((e) => !allowed.some((re) => re.test(e)));
    assert.deepEqual(unexpected, [], "no unexpected console errors");

    // The hook itself fails: only then is a restart offered. It starts Velto again (the harness
    // only logs it) and quits.
    assert.equal((await edge({ registration: "fail" })).status, 200);
    await core("RetryHotkeyRegistration");
    await banner.getByRole("button", { name: "Restart Velto" }).waitFor();
    assert.deepEqual(await bannerButtons(), ["Retry", "Restart Velto", "Dismiss"]);
    await shot(page, "banner-restart");
    await banner.getByRole("button", { name: "Restart Velto" }).click();
    await until(() => harness.child.exitCode !== null, "the harness to quit for the restart", 30000);
    assert.match(harness.stderr(), /harness: relaunch/);
    console.log("settings test passed");
  });
}

runTest(main);
