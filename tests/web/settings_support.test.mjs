// Getting to what a new user looks for, in Debian's Chromium against velto-web-harness (the real
// App and stores in a fresh HOME, onboarding done, no language model): the sidebar's "Install AI
// Model" opens Settings with its AI Models section in view and the keyboard in it, also when the
// window is small or Settings is already open; the log file's path is shown as text to select,
// and a desktop with nothing to open it with says so beside the path; "Quit Velto" in Settings
// asks the window to quit Velto.
//   node settings_support.test.mjs HARNESS_EXE FRONTEND_STAGE_DIR
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { control, emulateWindow, launchBrowser, newPage, screenshots, until, windowRequests } from "./browser.mjs";
import { bridge, onboard, runTest, startHarness, withHarness } from "./harness_client.mjs";
import { consoleErrors } from "./keyboard_walk.mjs";

const [harnessExe, stageDir] = process.argv.slice(2);

// Where the AI Models section is in the view that scrolls: its top, its bottom and the view's.
async function modelsPlace(page) {
  return page.evaluate(() => {
    const section = document.querySelector('[data-testid="section-models"]');
    const view = document.querySelector('[data-testid="view-settings"]');
    const s = section.getBoundingClientRect();
    const v = view.getBoundingClientRect();
    return {
      top: s.top - v.top,
      height: v.height,
      scrolled: view.scrollTop,
      focusInside: section.contains(document.activeElement),
    };
  });
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), "velto-support-"));
  onboard(home);
  const harness = startHarness(harnessExe, home);
  let browser;
  await withHarness({ harness, home, close: () => browser?.close() }, async () => {
    const url = await harness.url;
    const edge = control(url);
    const core = bridge(url);
    const shot = screenshots("settings-support");
    browser = await launchBrowser(stageDir);
    const { page, problems } = await newPage(browser);
    const errors = consoleErrors(page);
    await page.emulateMedia({ reducedMotion: "reduce", colorScheme: "light" });
    await emulateWindow(page);
    // The model choice is made, so no recommendation covers the views.
    assert.equal((await core("SetModelSelectionMode", ["manual"])).error, undefined);
    await page.goto(url);
    await page.getByTestId("main-layout").waitFor({ timeout: 60000 });

    // "Install AI Model" (the language model is missing): Settings opens with the AI Models
    // section at the top of the view, below the sections above it that load meanwhile, and
    // the keyboard in it: Tab goes on to the language model's download.
    const install = page.getByRole("button", { name: "Install AI Model" });
    const expectModelsShown = async (what) => {
      await page.getByTestId("model-manager").and(page.locator(":not([data-loading])")).waitFor();
      await page.getByRole("button", { name: "Manage Languages" }).waitFor();
      // Whatever loaded last has been laid out.
      await page.waitForTimeout(500);
      const place = await modelsPlace(page);
      assert.ok(place.scrolled > 0, `${what}: the view scrolled down: ${JSON.stringify(place)}`);
      assert.ok(place.top >= 0 && place.top <= place.height / 4, `${what}: AI Models at the top of the view: ${JSON.stringify(place)}`);
      assert.ok(place.focusInside, `${what}: the keyboard in AI Models`);
      await page.getByRole("heading", { name: "AI Polish Model" }).waitFor();
      const polishTop = await page.getByRole("heading", { name: "AI Polish Model" }).evaluate((h) => h.getBoundingClientRect().bottom);
      assert.ok(polishTop < place.height, `${what}: the language model's row in view`);
    };
    await install.click();
    await page.getByTestId("view-settings").waitFor();
    await expectModelsShown("from Home");
    await shot(page, "install-ai-model");
    await page.keyboard.press("Tab");
    const focused = await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent);
    assert.match(focused ?? "", /^Download /, `Tab after "Install AI Model" reaches the download: ${focused}`);

    // From Settings itself, scrolled back to the top: the same.
    await page.getByTestId("view-settings").evaluate((v) => v.scrollTo(0, 0));
    await install.click();
    await expectModelsShown("from Settings");
    // The ordinary way in still opens Settings at its top.
    await page.getByRole("button", { name: "Home", exact: true }).click();
    await page.getByTestId("view-history").waitFor();
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
    assert.equal(await page.getByTestId("view-settings").evaluate((v) => v.scrollTop), 0);

    // A small window: the sidebar is a sheet; its "Install AI Model" closes it and shows the
    // section too.
    await page.setViewportSize({ width: 640, height: 520 });
    await page.getByRole("button", { name: "Open sidebar" }).click();
    await page.getByTestId("sidebar-sheet").getByRole("button", { name: "Install AI Model" }).click();
    await page.getByTestId("sidebar-sheet").waitFor({ state: "detached" });
    await expectModelsShown("in a small window");
    await shot(page, "install-ai-model-small");
    await page.setViewportSize({ width: 1126, height: 768 });

    // The log file: its path as text that can be selected and copied.
    const logPath = join(home, ".velto", "logs", "velto.log");
    const path = page.getByLabel("Log file path");
    await path.scrollIntoViewIfNeeded();
    await path.filter({ hasText: logPath }).waitFor();
    assert.equal(await path.evaluate((e) => getComputedStyle(e).userSelect), "text");
    await path.selectText();
    assert.equal(await page.evaluate(() => String(window.getSelection())), logPath);
    // The desktop opens it: no error.
    await page.getByRole("button", { name: "Show Log File" }).click();
    await until(() => /harness: not started.*xdg-open/.test(harness.stderr()), "the opener asked");
    await page.waitForTimeout(300);
    assert.equal(await page.getByTestId("support-error").count(), 0);
    // Nothing on the desktop can open it: the user is told, and the path stays to copy.
    assert.equal((await edge({ opener: false })).status, 200);
    await page.getByRole("button", { name: "Show Log File" }).click();
    const said = page.getByTestId("support-error");
    await said.waitFor();
    // One plain sentence, without the opener's own words (those are in the log), under the path
    // it points to.
    assert.equal(
      await said.textContent(),
      "No application on this desktop could open the log file; copy its path above to open it yourself.",
    );
    await path.filter({ hasText: logPath }).waitFor();
    const pathBox = await path.boundingBox();
    const saidBox = await said.boundingBox();
    assert.ok(saidBox.y >= pathBox.y + pathBox.height, `the sentence ${JSON.stringify(saidBox)} is under the path ${JSON.stringify(pathBox)}`);
    assert.ok(/nothing on this desktop opened the log file.*exit status 3/.test(harness.stderr()), "the log keeps the cause");
    await shot(page, "log-not-opened");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "log-not-opened-dark");
    await page.emulateMedia({ colorScheme: "light" });

    // "Quit Velto", reached by the keyboard, asks the window to quit Velto (the shell then
    // shuts down as for the tray's item; the real window's tests quit that way).
    const quit = page.getByRole("button", { name: "Quit Velto" });
    await quit.focus();
    await shot(page, "quit-focused");
    assert.deepEqual(await windowRequests(page), []);
    await page.keyboard.press("Enter");
    await until(async () => (await windowRequests(page)).length > 0, "the quit request");
    assert.deepEqual(await windowRequests(page), [{ window: "quit" }]);
    assert.deepEqual(problems, []);
    // The one console error: the log file that nothing could open.
    assert.deepEqual(errors.map((e) => e.split(":")[0]), ["Failed to open log file"]);
    console.log("settings support test passed");
  });
}

runTest(main);
