// A new user's first run in Debian's Chromium against velto-web-harness (the real App and
// stores in a fresh HOME): welcome, permissions (first on a display without the input
// extensions), both shortcuts recorded and tested through the harness's key edges, a language
// chosen, the speech model downloaded from a loopback server holding the test model, the
// language model failing to download and skipped, complete with a shortcut another program took
// and changed from there. Then the files say so, a reload lands on Home, and the sidebar works.
//   node first_run.test.mjs HARNESS_EXE FRONTEND_STAGE_DIR WHISPER_FIXTURES_DIR
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { control, launchBrowser, newPage, screenshots, settledBox, until } from "./browser.mjs";
import { bridge, downloadRecommendedWithPolishingRefused, runTest, startHarness, startModelHub, withHarness } from "./harness_client.mjs";

const [harnessExe, stageDir, fixtures] = process.argv.slice(2);

const readJson = (path) => JSON.parse(readFileSync(path, "utf8"));

async function main() {
  const home = mkdtempSync(join(tmpdir(), "velto-first-run-"));
  const hub = await startModelHub(fixtures);
  const harness = startHarness(harnessExe, home, ["--download-base", hub.base]);
  let browser;
  const close = async () => {
    await browser?.close();
    hub.server.close();
  };
  await withHarness({ harness, home, close }, async () => {
    const url = await harness.url;
    const edge = control(url);
    const core = bridge(url);
    const shot = screenshots("first-run");
    browser = await launchBrowser(stageDir);
    const { page, problems } = await newPage(browser);
    await page.clock.install();

    // The desktop does not grant input control yet, and no microphone is connected.
    assert.equal((await edge({ accessibility: false })).status, 200);
    assert.equal((await edge({ microphone: false })).status, 200);
    await page.goto(url);

    // Welcome.
    await page.getByRole("heading", { name: "Welcome to Velto" }).waitFor({ timeout: 60000 });
    assert.equal(await page.title(), "Velto");
    assert.equal(await page.getByTestId("progress-dot").count(), 0, "no progress dots on the welcome");
    await shot(page, "welcome");
    await page.getByRole("button", { name: "Get Started" }).click();

    // Permissions: without a microphone its card says so and what to do; once one is connected
    // "Check Again" finds it. Input control depends on the display: one without the extensions
    // is said plainly, with no button that could not change it, and does not hold the user back.
    const accessibility = page.getByTestId("permission-accessibility");
    await accessibility.and(page.locator("[data-status=denied]")).waitFor();
    const microphone = page.getByTestId("permission-microphone");
    await microphone.and(page.locator("[data-status=not_found]")).waitFor();
    await microphone.getByText("No microphone found", { exact: true }).waitFor();
    await microphone
      .getByText("Connect a microphone, or check that it is on and selected in your sound settings.")
      .waitFor();
    assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), true);
    await shot(page, "permissions-no-microphone");
    assert.equal((await edge({ microphone: true })).status, 200);
    await microphone.getByRole("button", { name: "Check Again" }).click();
    await microphone.and(page.locator("[data-status=granted]")).waitFor();
    await page
      .getByTestId("permission-accessibility-problem")
      .filter({
        hasText:
          "This X display does not offer the XTEST and XInput2 extensions, which Velto needs to paste text into " +
          "other programs and to record shortcuts. Start Velto on an X server that offers them.",
      })
      .waitFor();
    assert.equal(await accessibility.getByRole("button").count(), 0, "no button that cannot work here");
    assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), false);
    assert.equal(await page.locator("[data-testid=progress-dot][data-current=true]").count(), 1);
    await shot(page, "permissions-denied");
    // On a display that offers them both are granted.
    assert.equal((await edge({ accessibility: true })).status, 200);
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("button", { name: "Get Started" }).click();
    await accessibility.and(page.locator("[data-status=granted]")).waitFor();
    await shot(page, "permissions-granted", { settle: 0 });
    // Both granted already: the step stays long enough to be read (past its entrance, both cards
    // say "Granted"), then moves on by itself 3 s after it opened.
    await page.clock.fastForward(2000);
    await page.getByTestId("step-permissions").waitFor();
    for (const card of [accessibility, microphone]) {
      await card.getByText("Granted", { exact: true }).waitFor();
      const opacity = await card.evaluate((e) => {
        let o = 1;
        for (let n = e; n; n = n.parentElement) o *= Number(getComputedStyle(n).opacity);
        return o;
      });
      assert.ok(opacity > 0.99, `the card has come in whole (opacity ${opacity})`);
    }
    await shot(page, "permissions-granted-read");
    await page.clock.fastForward(1100);

    // Shortcuts: recorded through the harness's key recorder.
    await page.getByRole("heading", { name: "Set your recording shortcuts" }).waitFor();
    await shot(page, "hotkey");
    // "Back" stops at the permissions, which wait for the user this time, and "Back" there
    // reaches the welcome; forwards, the step moves on by itself again.
    await page.getByRole("button", { name: "Back" }).click();
    await accessibility.and(page.locator("[data-status=granted]")).waitFor();
    await page.clock.fastForward(2000);
    await page.getByTestId("step-permissions").waitFor();
    assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), false);
    await shot(page, "permissions-back");
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("heading", { name: "Welcome to Velto" }).waitFor();
    await page.getByRole("button", { name: "Get Started" }).click();
    await accessibility.and(page.locator("[data-status=granted]")).waitFor();
    await page.clock.fastForward(3100);
    await page.getByRole("heading", { name: "Set your recording shortcuts" }).waitFor();
    const record = async (field, steps) => {
      await page.locator(field).click();
      // The field hears the recorder once StartHotkeyRecording has answered.
      await page.locator(`${field}[data-listening=true]`).waitFor();
      assert.equal((await edge({ recorder: steps })).status, 200);
      await page.locator(`${field}[data-recording=false]`).waitFor();
      await page.locator(field, { hasText: steps.at(-1).hotkeyString }).waitFor();
    };
    // Space let go over the recording field does not press it: the recording goes on.
    await page.locator("#hold-hotkey").click();
    await page.locator("#hold-hotkey[data-listening=true]").waitFor();
    for (const key of ["Control", "Alt"]) await page.keyboard.down(key);
    await page.keyboard.press("Space");
    for (const key of ["Alt", "Control"]) await page.keyboard.up(key);
    assert.equal(await page.locator("#hold-hotkey").getAttribute("data-recording"), "true", "Space ended the recording");
    assert.equal((await edge({ recorder: [{ hotkeyString: "Ctrl+Alt+Space", isComplete: true }] })).status, 200);
    await page.locator("#hold-hotkey[data-recording=false]", { hasText: "Ctrl+Alt+Space" }).waitFor();
    await record("#hold-hotkey", [
      { hotkeyString: "Ctrl", isComplete: false },
      { hotkeyString: "Ctrl+Alt+R", isComplete: true },
    ]);
    // Copy is taken from every program: the step says so before anything is saved, and the user
    // keeps it only by choosing to, as in Settings ("Cancel" gives the field its previous
    // shortcut back); until then it is neither tested nor saved. The keys Velto pastes with are
    // refused.
    const handsFreeWarning = page.getByTestId("hands-free-warning");
    const continueButton = page.getByRole("button", { name: "Continue" });
    // The question opens under the field: nothing above it moves, and the step still fits the
    // window (no scroll bar comes).
    const overflow = () => page.getByTestId("step-scroller").evaluate((el) => el.scrollHeight - el.clientHeight);
    const handsFreeField = page.locator("#hands-free-hotkey");
    const fieldBefore = await settledBox(handsFreeField, "the hands-free field");
    assert.ok((await overflow()) <= 0, "the shortcut step fits the window");
    await record("#hands-free-hotkey", [{ hotkeyString: "Ctrl+C", isComplete: true }]);
    await handsFreeWarning.filter({ hasText: "This conflicts with system shortcut: Copy" }).waitFor();
    const fieldAfter = await settledBox(handsFreeField, "the hands-free field");
    assert.ok(Math.abs(fieldAfter.y - fieldBefore.y) < 0.5, `the field stays: ${fieldBefore.y} then ${fieldAfter.y}`);
    assert.ok((await overflow()) <= 0, `no scroll bar with the question: ${await overflow()} px more than the window`);
    await handsFreeWarning.getByText("While Velto runs, Ctrl+C is Velto's: other programs no longer receive it.").waitFor();
    assert.equal(await continueButton.isDisabled(), true, "Continue would keep Ctrl+C unasked");
    assert.equal(await page.getByRole("button", { name: "Start Test" }).isDisabled(), true);
    await shot(page, "hotkey-warning");
    await handsFreeWarning.getByRole("button", { name: "Cancel" }).click();
    await page.locator("#hands-free-hotkey", { hasText: "Ctrl+Shift+Enter" }).waitFor();
    assert.equal(await handsFreeWarning.count(), 0);
    // The shortcut given back is checked by the core again before the step may go on.
    await page.getByRole("button", { name: "Continue", disabled: false }).waitFor();
    await record("#hands-free-hotkey", [{ hotkeyString: "Ctrl+C", isComplete: true }]);
    await handsFreeWarning.getByRole("button", { name: "Use Ctrl+C Anyway" }).click();
    await handsFreeWarning.waitFor({ state: "detached" });
    await page.locator("#hands-free-hotkey", { hasText: "Ctrl+C" }).waitFor();
    assert.equal(await continueButton.isDisabled(), false);
    assert.equal(await page.getByRole("button", { name: "Start Test" }).isDisabled(), false);
    await shot(page, "hotkey-warning-kept");
    await record("#hands-free-hotkey", [{ hotkeyString: "Ctrl+V", isComplete: true }]);
    await page
      .getByTestId("hands-free-message")
      .filter({ hasText: "Velto sends Ctrl+V to paste text, so it cannot be a shortcut" })
      .waitFor();
    assert.equal(await page.getByTestId("hands-free-warning").count(), 0);
    assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), true);
    await shot(page, "hotkey-refused");
    // The same combination in both fields, however it is written.
    await record("#hands-free-hotkey", [{ hotkeyString: "Alt+Ctrl+R", isComplete: true }]);
    await page.getByTestId("same-message").filter({ hasText: "Both shortcuts cannot be the same" }).waitFor();
    await record("#hands-free-hotkey", [{ hotkeyString: "ctrl+alt+r", isComplete: true }]);
    await page.getByTestId("same-message").filter({ hasText: "Both shortcuts cannot be the same" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Start Test" }).isDisabled(), true);
    await shot(page, "hotkey-same");
    // Clearing a field asks for a shortcut.
    await page.getByRole("button", { name: "Clear hotkey" }).first().click();
    await page.getByTestId("hold-message").filter({ hasText: "Please set a hotkey" }).waitFor();
    // "Skip and use defaults" saves the defaults, not what the fields show.
    await page.getByRole("button", { name: "Skip and use defaults" }).click();
    await page.getByRole("heading", { name: /Set the languages you/ }).waitFor();
    let saved = readJson(join(home, ".velto", "settings.json"));
    assert.equal(saved.hotkey, "Ctrl+Shift+Space");
    assert.equal(saved.handsFreeHotkey, "Ctrl+Shift+Enter");
    await page.getByRole("button", { name: "Back" }).click();

    // Back on the shortcuts, which show the saved ones: record two others and test them.
    await page.locator("#hold-hotkey", { hasText: "Ctrl+Shift+Space" }).waitFor();
    await record("#hold-hotkey", [{ hotkeyString: "Ctrl+Alt+R", isComplete: true }]);
    await record("#hands-free-hotkey", [{ hotkeyString: "Ctrl+Alt+H", isComplete: true }]);
    await page.locator("#hands-free-hotkey", { hasText: "Ctrl+Alt+H" }).waitFor();
    await page.getByRole("button", { name: "Start Test" }).click();
    await page.getByText("Press either shortcut to test...").waitFor();
    const hold = page.getByTestId("light-Hold-to-Talk");
    const handsFree = page.getByTestId("light-Hands-Free");
    await hold.and(page.locator("[data-state=waiting]")).waitFor();
    assert.equal((await edge({ hotkey: "press" })).status, 200);
    await hold.and(page.locator("[data-state=pressed]")).waitFor();
    await shot(page, "hotkey-pressed");
    assert.equal((await edge({ hotkey: "release" })).status, 200);
    await hold.and(page.locator("[data-state=success]")).waitFor();
    assert.equal((await edge({ hotkey: "hands-free" })).status, 200);
    await handsFree.and(page.locator("[data-state=pressed]")).waitFor();
    await page.clock.fastForward(350);
    await handsFree.and(page.locator("[data-state=success]")).waitFor();
    await page.getByText("Both shortcuts work!").waitFor();
    await shot(page, "hotkey-tested");
    await page.clock.fastForward(2100);
    await hold.and(page.locator("[data-state=waiting]")).waitFor();
    await page.getByRole("button", { name: "Done Testing" }).click();
    await hold.and(page.locator("[data-state=idle]")).waitFor();
    await page.getByRole("button", { name: "Continue" }).click();

    // Languages: add German.
    await page.getByRole("heading", { name: /Set the languages you/ }).waitFor();
    saved = readJson(join(home, ".velto", "settings.json"));
    assert.equal(saved.hotkey, "Ctrl+Alt+R");
    assert.equal(saved.handsFreeHotkey, "Ctrl+Alt+H");
    await page.getByRole("button", { name: "Manage Languages" }).click();
    const dialog = page.getByRole("dialog", { name: "Select Languages" });
    // The only language's remove button is not drawn until the pointer is on its row, and there
    // it is disabled (dimmed): the last language cannot be removed.
    const removeEnglish = dialog.getByRole("button", { name: "Remove English" });
    const opacity = () => removeEnglish.evaluate((el) => Number(getComputedStyle(el).opacity));
    await dialog.getByPlaceholder("Search languages...").hover();
    assert.equal(await removeEnglish.isDisabled(), true);
    await until(async () => (await opacity()) === 0, "the remove button hidden off its row");
    await dialog.getByTestId("pending-languages").getByText("English", { exact: true }).hover();
    await until(async () => (await opacity()) > 0 && (await opacity()) < 1, "the remove button dimmed on its row");
    await dialog.getByPlaceholder("Search languages...").hover();
    await until(async () => (await opacity()) === 0, "the remove button hidden again");
    await dialog.getByPlaceholder("Search languages...").fill("ch");
    const names = await dialog
      .getByTestId("language-grid")
      .getByRole("button")
      .evaluateAll((buttons) => buttons.map((b) => b.dataset.language));
    assert.deepEqual(names, ["Chinese (Simplified)", "Chinese (Traditional)", "Czech", "Dutch", "French"]);
    await dialog.getByPlaceholder("Search languages...").fill("germ");
    await dialog.getByRole("button", { name: /German/ }).click();
    await shot(page, "languages-dialog");
    await dialog.getByRole("button", { name: "Save Changes" }).click();
    await page.getByTestId("saved-languages").getByText("German").waitFor();
    assert.deepEqual(readJson(join(home, ".velto", "settings.json")).languages, ["English", "German"]);
    await shot(page, "languages");
    await page.getByRole("button", { name: "Continue" }).click();

    // Models: the speech model comes from the loopback hub; the language model cannot be had
    // and is skipped.
    await page.getByRole("heading", { name: "Download Models" }).waitFor();
    const rec = page.getByTestId("recommendation");
    await rec.waitFor();
    const modelName = (await rec.locator("div").first().innerText()).split(" ")[0];
    await page.getByText(/You can change these models later in Settings ~ \d+\.\d GB total/).waitFor();
    await shot(page, "models");
    await downloadRecommendedWithPolishingRefused(page);
    await page.getByTestId("polish-optional").waitFor();
    await shot(page, "models-done");
    assert.ok(existsSync(join(home, ".local", "share", "velto", "models", `ggml-${modelName}.bin`)), modelName);
    assert.ok(hub.requests.some((r) => r.includes(`ggml-${modelName}.bin`)), hub.requests.join("\n"));
    // Meanwhile another program took the hands-free combination.
    assert.equal((await edge({ taken: ["Ctrl+Alt+H"] })).status, 200);
    await core("RetryHotkeyRegistration");
    await page.getByRole("button", { name: "Continue" }).click();

    // Complete: the taken shortcut is named, with the remedies that work here (no restart).
    await page.getByRole("heading", { name: "You're all set!" }).waitFor();
    await page.getByTestId("hotkey-problem").filter({ hasText: "Ctrl+Alt+H is used by another program." }).waitFor();
    await page.getByText("The hands-free shortcut is not working").waitFor();
    await page.getByRole("button", { name: "Retry" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Restart Velto" }).count(), 0);
    await page.clock.fastForward(1000);
    await shot(page, "complete-taken");
    // "Change Shortcut" goes back to the shortcuts, where another one is recorded.
    await page.getByRole("button", { name: "Change Shortcut" }).click();
    await page.getByRole("heading", { name: "Set your recording shortcuts" }).waitFor();
    await page.locator("#hands-free-hotkey", { hasText: "Ctrl+Alt+H" }).waitFor();
    await record("#hands-free-hotkey", [{ hotkeyString: "Ctrl+Alt+J", isComplete: true }]);
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("heading", { name: /Set the languages you/ }).waitFor();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("heading", { name: "Download Models" }).waitFor();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("heading", { name: "You're all set!" }).waitFor();
    await page.clock.fastForward(1000);
    await shot(page, "complete");
    await page.getByRole("button", { name: "Start Using Velto" }).click();
    await page.getByTestId("main-layout").waitFor();
    await page.getByTestId("view-history").waitFor();
    await shot(page, "home");

    // What the first run left behind.
    assert.deepEqual(readJson(join(home, ".velto", "config.json")), { onboarding_complete: true });
    saved = readJson(join(home, ".velto", "settings.json"));
    assert.equal(saved.hotkey, "Ctrl+Alt+R");
    assert.equal(saved.handsFreeHotkey, "Ctrl+Alt+J");
    assert.deepEqual(saved.languages, ["English", "German"]);
    assert.equal(saved.modelSelectionMode, "auto");
    assert.equal(saved.activeWhisperModel, modelName);

    // A reload lands on Home.
    await page.reload();
    await page.getByTestId("view-history").waitFor({ timeout: 60000 });
    assert.equal(await page.getByRole("heading", { name: "Welcome to Velto" }).count(), 0);

    // The sidebar: Ctrl+B collapses and expands it and writes the cookie; the AI status offers
    // the install, which opens Settings.
    const sidebar = page.getByTestId("sidebar");
    assert.equal(Math.round((await sidebar.boundingBox()).width), 192);
    await page.keyboard.press("Control+b");
    await sidebar.and(page.locator("[data-state=collapsed]")).waitFor();
    await page.clock.fastForward(500);
    await until(async () => Math.round((await sidebar.boundingBox()).width) === 48, "the icon-only sidebar");
    const cookie = async () => (await page.context().cookies()).find((c) => c.name === "sidebar_state")?.value;
    assert.equal(await cookie(), "false");
    await shot(page, "sidebar-collapsed");
    await page.keyboard.press("Control+b");
    await sidebar.and(page.locator("[data-state=expanded]")).waitFor();
    assert.equal(await cookie(), "true");
    await page.getByText("AI Not Installed").waitFor();
    await page.getByRole("button", { name: "Install AI Model" }).click();
    await page.getByTestId("view-settings").waitFor();
    await page.getByRole("button", { name: "Transcriptions" }).click();
    await page.getByTestId("view-transcriptions").waitFor();

    // A narrow window: no sidebar column; the shortcut opens the sheet.
    await page.setViewportSize({ width: 700, height: 700 });
    await until(async () => (await sidebar.count()) === 0, "the sidebar column to go");
    await page.keyboard.press("Control+b");
    const sheet = page.getByRole("dialog", { name: "Sidebar" });
    await sheet.waitFor();
    assert.equal(Math.round((await sheet.boundingBox()).width), 288);
    await shot(page, "narrow-sheet");
    await sheet.getByRole("button", { name: "Dictionary" }).click();
    await page.getByTestId("view-dictionary").waitFor();

    assert.deepEqual(problems, []);
    console.log("first run test passed");
  });
}

runTest(main);
