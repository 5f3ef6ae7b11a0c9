// The AI model manager in the Settings view and the model recommendation dialog, in Debian's
// Chromium against velto-web-harness (the real App, stores and recognition service in a
// temporary HOME). Speech models come from a loopback hub serving the small test model, which
// can hold a download halfway until the test lets it finish; the language model is not on the
// hub, and its installed state is two files laid where the core looks.
//   node models.test.mjs HARNESS_EXE FRONTEND_STAGE_DIR WHISPER_FIXTURES_DIR
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, newPage, screenshots, until } from "./browser.mjs";
import { bridge, id as opId, installFakeLanguageModel, onboard, runTest, startHarness, withHarness } from "./harness_client.mjs";

const [harnessExe, stageDir, fixtures] = process.argv.slice(2);

// The language model's size is that of the file its download is pinned to (2,497,280,736
// bytes), in the units of the speech-model catalog.
const LLM_SIZE = "2.3 GB";
const REMOVE_QUESTION = `Are you sure you want to delete the AI Polish model? You will need to download it again (${LLM_SIZE}) to use AI Polish.`;

// The model hub on 127.0.0.1. Every speech model is the small test model, the voice-activity
// model is the test one; files named in `missing` answer 404. A speech model named by
// hold(file) is sent half, then the rest once the returned function is called. The language
// model is announced at its full size, sent 1 MB, then cut off when the function that
// holdLanguageModel() returned is called; without a hold it answers 404.
async function startModelServer() {
  const tiny = readFileSync(join(fixtures, "for-tests-ggml-tiny.bin"));
  const vad = readFileSync(join(fixtures, "for-tests-silero-v6.2.0-ggml.bin"));
  const requests = [];
  const missing = new Set();
  const held = new Map();
  let llmGate = null;
  const server = createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    const file = req.url.split("/").at(-1);
    if (req.url.startsWith("/llm/") && llmGate) {
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": 2497280736 });
      if (req.method === "HEAD") return res.end();
      res.write(Buffer.alloc(1 << 20));
      llmGate.then(() => res.destroy());
      return;
    }
    if (!file.endsWith(".bin") || missing.has(file)) {
      res.writeHead(404).end("not here");
      return;
    }
    const body = file.includes("silero") ? vad : tiny;
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length });
    if (req.method === "HEAD") return res.end();
    const gate = held.get(file);
    if (!gate) return res.end(body);
    const half = Math.floor(body.length / 2);
    res.write(body.subarray(0, half));
    gate.then(() => res.end(body.subarray(half)));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const gateOf = () => {
    let open;
    const gate = new Promise((r) => (open = r));
    return [gate, open];
  };
  return {
    server,
    missing,
    hold(file) {
      const [gate, open] = gateOf();
      held.set(file, gate);
      return () => {
        held.delete(file);
        open();
      };
    },
    holdLanguageModel() {
      const [gate, open] = gateOf();
      llmGate = gate;
      return () => {
        llmGate = null;
        open();
      };
    },
    gets: (file) => requests.filter((r) => r.startsWith("GET ") && r.endsWith(`/${file}`)).length,
    base: `http://127.0.0.1:${server.address().port}`,
  };
}

const readJson = (path) => JSON.parse(readFileSync(path, "utf8"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A home whose first run is done; `speech` lists model names laid on disk (as the test model),
// `llm` lays the language model and its server as installed.
function makeHome({ speech = [], llm = false } = {}) {
  const home = mkdtempSync(join(tmpdir(), "velto-models-"));
  const models = join(home, ".local", "share", "velto", "models");
  mkdirSync(models, { recursive: true });
  for (const name of speech) copyFileSync(join(fixtures, "for-tests-ggml-tiny.bin"), join(models, `ggml-${name}.bin`));
  if (llm) {
    installFakeLanguageModel(home);
  }
  onboard(home);
  return home;
}

const llmFile = (home) => join(home, ".local", "share", "velto", "llm", "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf");
const modelFile = (home, name) => join(home, ".local", "share", "velto", "models", `ggml-${name}.bin`);
const settingsOf = (home) => readJson(join(home, ".velto", "settings.json"));

// One harness on `home` with a page; `body` gets them, and the page's errors must stay empty.
async function withApp(browser, hub, home, body) {
  const harness = startHarness(harnessExe, home, ["--download-base", hub.base]);
  let context;
  await withHarness({ harness, home, close: () => context?.close() }, async () => {
    const url = await harness.url;
    const opened = await newPage(browser);
    context = opened.context;
    const { page, problems } = opened;
    const consoleErrors = [];
    page.on("console", (m) => {
      if (m.type() === "error") consoleErrors.push(m.text());
    });
    // Each step answers the confirmation itself.
    page.removeAllListeners("dialog");
    await page.emulateMedia({ reducedMotion: "reduce", colorScheme: "light" });
    await body({ page, url, call: bridge(url), home });
    assert.deepEqual(problems, []);
    assert.deepEqual(consoleErrors, []);
  });
}

// The light and the dark appearance of what the page shows now.
async function shotBoth(shot, page, what) {
  await shot(page, `${what}-light`);
  await page.emulateMedia({ colorScheme: "dark" });
  await shot(page, `${what}-dark`);
  await page.emulateMedia({ colorScheme: "light" });
}

async function openSettings(page) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByTestId("view-settings").waitFor();
  const manager = page.locator("[data-testid=model-manager]:not([data-loading])");
  await manager.waitFor();
  return manager;
}

// The migration check of the main window has answered (after a load or reload).
function migrationChecked(page) {
  return page.waitForResponse(
    (r) => r.url().endsWith("/__bridge/call") && r.request().postDataJSON()?.id === opId("NeedsModelMigration"),
  );
}

const row = (page, name) => page.getByTestId(`model-row-${name}`);
const rowIn = (page, name, state) => page.locator(`[data-testid="model-row-${name}"][data-state=${state}]`);
const percentOf = async (scope) => Number((await scope.getByTestId("download-percent").innerText()).replace("%", ""));

// Every enabled control inside `selector` is reached by Tab, in the page's order, and has a
// name; answers the names.
async function tabWalk(page, selector, what) {
  const scope = page.locator(selector);
  const controls = scope.locator("button:not([disabled]), [role=switch]:not([disabled])");
  const count = await controls.count();
  assert.ok(count > 0, what);
  await controls.first().focus();
  const reached = [];
  for (let i = 0; i < count; i++) {
    reached.push(
      await page.evaluate((sel) => {
        const el = document.activeElement;
        if (!el || !document.querySelector(sel)?.contains(el)) return null;
        const labelledBy = el.getAttribute("aria-labelledby");
        return (
          el.getAttribute("aria-label") ||
          (labelledBy ? document.getElementById(labelledBy)?.textContent.trim() : "") ||
          (el.id ? document.querySelector(`label[for="${el.id}"]`)?.textContent.trim() : "") ||
          el.textContent.trim()
        );
      }, selector),
    );
    await page.keyboard.press("Tab");
  }
  assert.ok(
    reached.every((n) => typeof n === "string" && n.length > 0),
    `${what}: every control reached by Tab and named: ${JSON.stringify(reached)}`,
  );
  assert.equal(new Set(reached).size, count, `${what}: ${JSON.stringify(reached)}`);
  return reached;
}

async function main() {
  const hub = await startModelServer();
  const shot = screenshots("models");
  let browser;
  try {
    browser = await launchBrowser(stageDir);

    // A first run left English and no model choice: the current model is not the recommended
    // one, so the main window offers it. Closing the dialog stores nothing and it comes back;
    // keeping the current model stores the manual choice and it does not.
    await withApp(browser, hub, makeHome(), async ({ page, url, home }) => {
      let checked = migrationChecked(page);
      await page.goto(url);
      await checked;
      const dialog = page.getByRole("dialog", { name: "We found a better model for you" });
      await dialog.waitFor({ timeout: 60000 });
      await dialog
        .getByText("Based on your language preferences, we recommend a different transcription model for better accuracy.")
        .waitFor();
      assert.equal(await dialog.getByTestId("recommended-model").innerText(), "small.en-q5_1");
      await dialog.getByText("194 MB").waitFor();
      await dialog.getByText("Optimized for English-only with excellent accuracy and fast performance").waitFor();
      assert.ok((await dialog.boundingBox()).width <= 28 * 16 + 0.5, "at most 28rem wide");
      assert.equal(await dialog.getByRole("switch").getAttribute("aria-checked"), "true");
      await shotBoth(shot, page, "dialog");
      const names = await tabWalk(page, "[data-testid=recommendation-dialog]", "recommendation dialog");
      assert.deepEqual(names, [
        "Automatically update model when I change languages",
        "Keep Current Model",
        "Switch to Recommended",
        "Close",
      ]);
      assert.match(await dialog.ariaSnapshot(), /heading "We found a better model for you"/);

      await dialog.getByRole("button", { name: "Close" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(settingsOf(home).modelSelectionMode, "");
      checked = migrationChecked(page);
      await page.reload();
      await checked;
      await dialog.waitFor();
      await dialog.getByRole("button", { name: "Keep Current Model" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(settingsOf(home).modelSelectionMode, "manual");
      assert.equal(settingsOf(home).activeWhisperModel, "");
      checked = migrationChecked(page);
      await page.reload();
      await checked;
      await page.getByTestId("view-history").waitFor();
      assert.equal(await dialog.count(), 0);
    });

    // With the switch off, "Switch to Recommended" downloads the model with progress, switches
    // to it and stores the manual choice without applying the automatic selection.
    await withApp(browser, hub, makeHome(), async ({ page, url, home }) => {
      await page.goto(url);
      const dialog = page.getByRole("dialog", { name: "We found a better model for you" });
      await dialog.waitFor({ timeout: 60000 });
      await dialog.getByRole("switch", { name: "Automatically update model when I change languages" }).click();
      const release = hub.hold("ggml-small.en-q5_1.bin");
      await dialog.getByRole("button", { name: "Switch to Recommended" }).click();
      const progress = dialog.getByTestId("recommendation-progress");
      await progress.getByText("Downloading...").waitFor();
      await until(async () => (await percentOf(progress)) >= 40, "the download halfway");
      assert.equal(await dialog.getByRole("button", { name: "Downloading..." }).isDisabled(), true);
      await shotBoth(shot, page, "dialog-downloading");
      release();
      await dialog.getByText("Model ready to use").waitFor({ timeout: 60000 });
      await shot(page, "dialog-ready");
      await dialog.getByRole("button", { name: "Continue" }).click();
      await dialog.waitFor({ state: "detached" });
      const saved = settingsOf(home);
      assert.equal(saved.modelSelectionMode, "manual");
      assert.equal(saved.autoRecommendedModel, "");
      assert.equal(saved.activeWhisperModel, "small.en-q5_1");
      assert.ok(existsSync(modelFile(home, "small.en-q5_1")));
    });

    // The dialog closed while the download runs, the user elsewhere: the switch chosen with it
    // still happens when the download completes, with the switch on (automatic choice) and off.
    for (const automatic of [true, false]) {
      await withApp(browser, hub, makeHome(), async ({ page, url, home, call }) => {
        await page.goto(url);
        const dialog = page.getByRole("dialog", { name: "We found a better model for you" });
        await dialog.waitFor({ timeout: 60000 });
        if (!automatic) {
          await dialog.getByRole("switch", { name: "Automatically update model when I change languages" }).click();
        }
        const release = hub.hold("ggml-small.en-q5_1.bin");
        await dialog.getByRole("button", { name: "Switch to Recommended" }).click();
        await until(async () => (await percentOf(dialog.getByTestId("recommendation-progress"))) >= 40, "halfway");
        await dialog.getByRole("button", { name: "Close" }).click();
        await dialog.waitFor({ state: "detached" });
        await page.getByRole("button", { name: "Dictionary" }).click();
        await page.getByTestId("view-dictionary").waitFor();
        release();
        await until(
          async () => (await call("GetModels")).result.find((m) => m.isActive)?.name === "small.en-q5_1",
          `the recommended model active (automatic ${automatic})`,
          60000,
        );
        const saved = settingsOf(home);
        assert.equal(saved.activeWhisperModel, "small.en-q5_1");
        assert.equal(saved.modelSelectionMode, automatic ? "auto" : "manual");
        await shot(page, `dialog-closed-switched-${automatic ? "auto" : "manual"}`);
      });
    }

    // A download that fails shows its cause in the dialog, which offers the switch again. (The
    // hub refuses it once the dialog is open: a model its server refuses is not offered.)
    await withApp(browser, hub, makeHome(), async ({ page, url, home }) => {
      await page.goto(url);
      const dialog = page.getByRole("dialog", { name: "We found a better model for you" });
      await dialog.waitFor({ timeout: 60000 });
      hub.missing.add("ggml-small.en-q5_1.bin");
      await dialog.getByRole("button", { name: "Switch to Recommended" }).click();
      await dialog
        .getByTestId("recommendation-error")
        .filter({
          hasText:
            "The download server refused to send the speech model small.en-q5_1; try again later, and if it keeps " +
            "refusing, the log file has the address.",
        })
        .waitFor({ timeout: 60000 });
      const again = dialog.getByRole("button", { name: "Switch to Recommended" });
      assert.equal(await again.isDisabled(), false);
      await shotBoth(shot, page, "dialog-download-failed");
      hub.missing.delete("ggml-small.en-q5_1.bin");
      await again.click();
      await dialog.getByText("Model ready to use").waitFor({ timeout: 60000 });
      assert.equal(await dialog.getByTestId("recommendation-error").count(), 0);
      assert.equal(settingsOf(home).activeWhisperModel, "small.en-q5_1");
    });

    // With the switch on and the model already on disk (beside the larger one start-up loaded):
    // the automatic selection is applied and the switch happens without a download.
    const both = makeHome({ speech: ["small.en-q5_1", "large-v3-turbo-q8_0"] });
    await withApp(browser, hub, both, async ({ page, url, home }) => {
      const before = hub.gets("ggml-small.en-q5_1.bin");
      await page.goto(url);
      const dialog = page.getByRole("dialog", { name: "We found a better model for you" });
      await dialog.waitFor({ timeout: 60000 });
      await dialog.getByRole("button", { name: "Switch to Recommended" }).click();
      await dialog.getByText("Model ready to use").waitFor({ timeout: 60000 });
      await dialog.getByRole("button", { name: "Continue" }).click();
      await dialog.waitFor({ state: "detached" });
      const saved = settingsOf(home);
      assert.equal(saved.modelSelectionMode, "auto");
      assert.equal(saved.autoRecommendedModel, "small.en-q5_1");
      assert.equal(saved.activeWhisperModel, "small.en-q5_1");
      assert.equal(hub.gets("ggml-small.en-q5_1.bin"), before);
    });

    // The model manager in Settings.
    const managerHome = makeHome({ speech: ["tiny", "large-v3-turbo-q8_0"], llm: true });
    await withApp(browser, hub, managerHome, async ({ page, url, call, home }) => {
      // No migration offer: the choice is already manual.
      assert.deepEqual(await call("SetModelSelectionMode", ["manual"]), { result: null });
      await page.goto(url);
      await page.getByTestId("view-history").waitFor({ timeout: 60000 });
      const manager = await openSettings(page);

      // What it shows: the installed language model, 30 speech models in the catalog's order,
      // the one on disk to use and the one start-up loaded (the larger of the two) active.
      const llmRow = page.getByTestId("llm-row");
      assert.equal(await llmRow.getAttribute("data-state"), "installed");
      await llmRow.getByText("Qwen 3 4B Instruct").waitFor();
      await llmRow.getByText("Installed", { exact: true }).waitFor();
      await llmRow.getByText("Enhances transcriptions with grammar fixes and style improvements.").waitFor();
      await llmRow.getByText("Local Execution").waitFor();
      assert.equal(await llmRow.getByTestId("llm-size").innerText(), LLM_SIZE);
      await llmRow.getByRole("button", { name: /^Remove/ }).waitFor();
      const rows = await page
        .getByTestId("model-list")
        .locator("[data-testid^=model-row-]")
        .evaluateAll((els) => els.map((e) => e.dataset.testid.slice("model-row-".length)));
      assert.equal(rows.length, 30);
      assert.deepEqual(rows.slice(0, 3), ["tiny", "tiny.en", "tiny-q5_1"]);
      assert.equal(await row(page, "tiny").getAttribute("data-state"), "downloaded");
      await row(page, "tiny").getByRole("button", { name: "Use this model: tiny" }).waitFor();
      await row(page, "tiny").getByText("75 MB").waitFor();
      await row(page, "large-v3-turbo-q8_0").getByText("Active", { exact: true }).waitFor();
      const auto = page.getByRole("switch", { name: "Auto-select best model" });
      assert.equal(await auto.getAttribute("aria-checked"), "false");
      assert.equal(await page.getByTestId("recommended-box").count(), 0);
      assert.equal(await page.getByText("Recommended", { exact: true }).count(), 0);
      await page.getByRole("heading", { name: "AI Polish Model" }).scrollIntoViewIfNeeded();
      await shotBoth(shot, page, "manager");

      // Keyboard: the switch and every button of the section, each with a name.
      const names = await tabWalk(page, "[data-testid=model-manager]", "model manager");
      // The removal, the switch, the model folder's and one button a model but the active one
      // ("Selected" is disabled).
      assert.equal(names.length, 3 + rows.length - 1, JSON.stringify(names));
      assert.ok(names.includes("Open Folder"));
      assert.ok(names.includes("Auto-select best model"));
      assert.ok(names.includes("Remove Qwen 3 4B Instruct"));
      assert.ok(names.includes("Download base.en"));
      const tree = await manager.ariaSnapshot();
      assert.match(tree, /switch "Auto-select best model"/);
      assert.match(tree, /heading "Transcription Models"/);

      // A download with progress survives leaving the view: back in Settings the row shows the
      // running download, and the core was asked for the file once.
      let release = hub.hold("ggml-base.bin");
      await row(page, "base").getByRole("button", { name: "Download base" }).click();
      await rowIn(page, "base", "downloading").getByText("Wait...").waitFor();
      await until(async () => (await percentOf(row(page, "base"))) >= 40, "the download halfway");
      await row(page, "base").scrollIntoViewIfNeeded();
      await shotBoth(shot, page, "downloading");
      await page.getByRole("button", { name: "Home", exact: true }).click();
      await page.getByTestId("view-history").waitFor();
      await openSettings(page);
      await rowIn(page, "base", "downloading").waitFor();
      assert.ok((await percentOf(row(page, "base"))) >= 40);
      release();
      await rowIn(page, "base", "downloaded").waitFor({ timeout: 60000 });
      assert.equal(hub.gets("ggml-base.bin"), 1);
      assert.ok(existsSync(modelFile(home, "base")));

      // Use it: active, "Selected", stored.
      await row(page, "base").getByRole("button", { name: "Use this model: base" }).click();
      await rowIn(page, "base", "active").waitFor({ timeout: 60000 });
      assert.equal(await row(page, "base").getByRole("button", { name: "Selected" }).isDisabled(), true);
      await row(page, "base").getByText("Active", { exact: true }).waitFor();
      assert.equal(await row(page, "large-v3-turbo-q8_0").getByText("Active", { exact: true }).count(), 0);
      assert.equal(settingsOf(home).activeWhisperModel, "base");

      // Automatic selection on: the recommended model is not on disk, so it downloads ("Wait..."
      // with its percent, marked recommended) and becomes active when complete.
      release = hub.hold("ggml-small.en-q5_1.bin");
      await auto.click();
      await rowIn(page, "small.en-q5_1", "downloading").waitFor();
      await until(async () => (await percentOf(row(page, "small.en-q5_1"))) >= 40, "the recommended model halfway");
      await row(page, "small.en-q5_1").getByText("Recommended", { exact: true }).waitFor();
      const box = page.getByTestId("recommended-box");
      await box.getByText("small.en-q5_1").waitFor();
      await box.getByText("194 MB").waitFor();
      await box.getByText("Optimized for English-only with excellent accuracy and fast performance").waitFor();
      assert.equal(settingsOf(home).modelSelectionMode, "auto");
      await box.scrollIntoViewIfNeeded();
      await shot(page, "auto-recommended");
      await row(page, "small.en-q5_1").scrollIntoViewIfNeeded();
      await shotBoth(shot, page, "auto-downloading");
      // It completes while the user is elsewhere, and becomes active all the same.
      await page.getByRole("button", { name: "Home", exact: true }).click();
      await page.getByTestId("view-history").waitFor();
      release();
      await until(
        async () => (await call("GetModels")).result.find((m) => m.isActive)?.name === "small.en-q5_1",
        "the recommended model active",
        60000,
      );
      await openSettings(page);
      await rowIn(page, "small.en-q5_1", "active").waitFor({ timeout: 60000 });
      assert.equal(await row(page, "small.en-q5_1").getByText("Recommended", { exact: true }).count(), 0);
      let saved = settingsOf(home);
      assert.equal(saved.activeWhisperModel, "small.en-q5_1");
      assert.equal(saved.autoRecommendedModel, "small.en-q5_1");

      // Choosing a model by hand ends the automatic choice.
      await row(page, "tiny").getByRole("button", { name: "Use this model: tiny" }).click();
      await rowIn(page, "tiny", "active").waitFor({ timeout: 60000 });
      assert.equal(await auto.getAttribute("aria-checked"), "false");
      assert.equal(await page.getByTestId("recommended-box").count(), 0);
      saved = settingsOf(home);
      assert.equal(saved.modelSelectionMode, "manual");
      assert.equal(saved.activeWhisperModel, "tiny");

      // A download that fails: the row says why, offers it again, and keeps saying so when the
      // list is loaded again (the model folder changed, the window got the focus back) until the
      // user starts that download again; nothing above the row moves.
      hub.missing.add("ggml-tiny-q5_1.bin");
      const failedRow = row(page, "tiny-q5_1");
      await failedRow.scrollIntoViewIfNeeded();
      const rowTop = (await failedRow.boundingBox()).y;
      await failedRow.getByRole("button", { name: "Download tiny-q5_1" }).click();
      const refused =
        "The download server refused to send the speech model tiny-q5_1; try again later, and if it keeps refusing, " +
        "the log file has the address.";
      const rowError = failedRow.getByTestId("model-row-error");
      await rowError.getByText(refused, { exact: true }).waitFor({ timeout: 60000 });
      const again = rowIn(page, "tiny-q5_1", "failed").getByRole("button", { name: "Download tiny-q5_1" });
      assert.equal((await again.innerText()).trim(), "Try Again");
      const alert = page.getByTestId("model-error");
      assert.equal(await alert.count(), 0, "told in the row, not above the list");
      // Reloads of the list: the folder's change after the failed download, the focus, a file.
      await sleep(2500);
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      copyFileSync(join(fixtures, "for-tests-ggml-tiny.bin"), modelFile(home, "tiny.en"));
      await rowIn(page, "tiny.en", "downloaded").waitFor({ timeout: 30000 });
      await sleep(1000);
      assert.equal(await rowError.innerText(), refused, "the failure stays until the user acts on the model");
      assert.ok(Math.abs((await failedRow.boundingBox()).y - rowTop) < 1, "the row stayed in place");
      await shotBoth(shot, page, "download-failed");
      // Acting on it again: the failure goes while the download runs.
      hub.missing.delete("ggml-tiny-q5_1.bin");
      release = hub.hold("ggml-tiny-q5_1.bin");
      await again.click();
      await rowIn(page, "tiny-q5_1", "downloading").waitFor();
      assert.equal(await rowError.count(), 0);
      release();
      await rowIn(page, "tiny-q5_1", "downloaded").waitFor({ timeout: 60000 });

      // Removing the language model asks first; declined, nothing changes.
      const aiStatus = page.getByTestId("ai-status");
      await aiStatus.getByText("AI Ready", { exact: true }).waitFor();
      const questions = [];
      let answer = false;
      page.on("dialog", (d) => {
        questions.push(`${d.type()}: ${d.message()}`);
        void (answer ? d.accept() : d.dismiss());
      });
      await llmRow.getByRole("button", { name: /^Remove/ }).click();
      await until(() => questions.length === 1, "the confirmation");
      assert.deepEqual(questions, [`confirm: ${REMOVE_QUESTION}`]);
      assert.equal(await llmRow.getAttribute("data-state"), "installed");
      assert.ok(existsSync(llmFile(home)));
      assert.equal(await aiStatus.getByText("AI Ready", { exact: true }).count(), 1);
      // Accepted: the error goes, the files go and the row offers the download; the sidebar
      // no longer says the model is ready, and polishing can no longer be switched on.
      answer = true;
      await llmRow.getByRole("button", { name: /^Remove/ }).click();
      await page.locator("[data-testid=llm-row][data-state=missing]").waitFor();
      await llmRow.getByText("Ready to Download").waitFor();
      await llmRow.getByRole("button", { name: /^Download/ }).waitFor();
      assert.equal(await llmRow.getByTestId("llm-size").innerText(), LLM_SIZE, "the download's size");
      assert.equal(await alert.count(), 0);
      assert.equal(existsSync(llmFile(home)), false);
      assert.equal(questions.length, 2);
      await aiStatus.getByText("AI Not Installed", { exact: true }).waitFor();
      await aiStatus.getByRole("button", { name: "Install AI Model" }).waitFor();
      const autoPolish = page.getByRole("switch", { name: "Auto-Polish" });
      await until(async () => (await autoPolish.getAttribute("aria-checked")) === "false", "polishing off");
      assert.equal(await autoPolish.isDisabled(), true);

      // Its download: the row shows it while it runs and the hub cutting it off shows the
      // core's message; the row returns to what it was.
      release = hub.holdLanguageModel();
      await llmRow.getByRole("button", { name: /^Download/ }).click();
      await page.locator("[data-testid=llm-row][data-state=downloading]").waitFor();
      await llmRow.getByText("Downloading...").waitFor();
      await llmRow.getByText("Downloading Model...").waitFor();
      await llmRow.scrollIntoViewIfNeeded();
      await shotBoth(shot, page, "llm-downloading");
      release();
      // Said at the head of the section and in the row, where the user clicked and the alert may
      // be out of view; the row offers the download again.
      const brokeOff = "The download of the polishing model broke off; check the internet connection and try again.";
      await alert.getByText(brokeOff, { exact: true }).waitFor({ timeout: 60000 });
      await page.locator("[data-testid=llm-row][data-state=failed]").waitFor();
      assert.equal(await llmRow.getByTestId("llm-row-error").innerText(), brokeOff);
      await llmRow.getByText("Ready to Download").waitFor();
      const tryAgain = llmRow.getByRole("button", { name: /^Download/ });
      assert.equal(await tryAgain.innerText(), "Try Again");
      const viewport = page.viewportSize();
      const errorBox = await llmRow.getByTestId("llm-row-error").boundingBox();
      assert.ok(errorBox.y >= 0 && errorBox.y + errorBox.height <= viewport.height, `the row's sentence in view: ${JSON.stringify(errorBox)}`);
      assert.equal(existsSync(llmFile(home)), false);
      await shot(page, "llm-failed");
      // Started again, the sentence goes until that download ends.
      release = hub.holdLanguageModel();
      await tryAgain.click();
      await page.locator("[data-testid=llm-row][data-state=downloading]").waitFor();
      assert.equal(await llmRow.getByTestId("llm-row-error").count(), 0);
      release();
      await page.locator("[data-testid=llm-row][data-state=failed]").waitFor({ timeout: 60000 });
      // Clicked with the row at the bottom of the view, failing at once while the clicked row is
      // kept under the pointer: its sentence, below the button, is brought into view. (A key
      // press first ends the keeping of the last click.)
      await page.keyboard.press("Shift");
      await llmRow.evaluate((row) => {
        let view = row.parentElement;
        while (view && !(/auto|scroll/.test(getComputedStyle(view).overflowY) && view.scrollHeight > view.clientHeight)) {
          view = view.parentElement;
        }
        view.scrollTop += row.getBoundingClientRect().top - (window.innerHeight - 100);
      });
      const sentenceInView = async () => {
        const box = await llmRow.getByTestId("llm-row-error").boundingBox();
        return box !== null && box.y >= 0 && box.y + box.height <= viewport.height;
      };
      assert.equal(await sentenceInView(), false, "the row's sentence starts out of view");
      await tryAgain.click();
      await until(sentenceInView, "the row's sentence in view after a failure at once", 10000);
    });

    // The first run chose the recommended model automatically, offline; base and tiny were
    // copied in by hand, and start-up loaded base. One model is current (base), the chosen one
    // is shown as not installed; a failed download of it (automatic choice turned on again)
    // stays said; "Use this model" keeps the clicked row under the pointer while what is above it
    // changes (the recommendation goes with the automatic choice).
    const copiedHome = makeHome({ speech: ["base", "tiny"] });
    writeFileSync(
      join(copiedHome, ".velto", "settings.json"),
      JSON.stringify({
        languages: ["English"],
        modelSelectionMode: "auto",
        autoRecommendedModel: "small.en-q5_1",
        activeWhisperModel: "small.en-q5_1",
      }),
    );
    await withApp(browser, hub, copiedHome, async ({ page, url, home, call }) => {
      hub.missing.add("ggml-small.en-q5_1.bin");
      await page.setViewportSize({ width: 1100, height: 760 });
      await page.goto(url);
      await page.getByTestId("view-history").waitFor({ timeout: 60000 });
      await openSettings(page);
      const current = () =>
        page.locator("[data-testid^=model-row-][data-state=active]").evaluateAll((els) => els.map((e) => e.dataset.testid));
      assert.deepEqual(await current(), ["model-row-base"]);
      assert.equal(await page.getByTestId("active-model").innerText(), "base");
      await page
        .getByTestId("chosen-model-note")
        .getByText("Your chosen model small.en-q5_1 is not installed; base is used instead. Download it below.")
        .waitFor();
      const box = page.getByTestId("recommended-box");
      await box.getByText("Not installed", { exact: true }).waitFor();
      assert.equal(await box.getByText("Active", { exact: true }).count(), 0);
      assert.equal(await rowIn(page, "small.en-q5_1", "missing").getByText("Active", { exact: true }).count(), 0);
      await page.getByTestId("speech-model-state").scrollIntoViewIfNeeded();
      await shotBoth(shot, page, "copied-in-current");

      // Automatic choice off and on again: the recommended model's download fails, and its
      // sentence stays (in the recommendation and in its row) while the list is loaded again.
      const auto = page.getByRole("switch", { name: "Auto-select best model" });
      await auto.click();
      await until(async () => (await auto.getAttribute("aria-checked")) === "false", "automatic choice off");
      await auto.click();
      const refused = /^The download server refused to send the speech model small\.en-q5_1; try again later/;
      await box.getByTestId("recommended-error").getByText(refused).waitFor({ timeout: 60000 });
      await sleep(2500);
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await sleep(500);
      assert.match(await box.getByTestId("recommended-error").innerText(), refused);
      assert.match(await row(page, "small.en-q5_1").getByTestId("model-row-error").innerText(), refused);
      await box.scrollIntoViewIfNeeded();
      await shot(page, "auto-download-failed");

      // "Use this model" on tiny, with the recommendation above the list: the row stays under
      // the pointer, and so does its button once tiny is in use.
      const tinyRow = row(page, "tiny");
      await tinyRow.scrollIntoViewIfNeeded();
      await page.evaluate(() => {
        const el = document.querySelector("[data-testid=model-row-tiny]");
        el.scrollIntoView({ block: "center" });
      });
      const use = tinyRow.getByRole("button", { name: "Use this model: tiny" });
      const before = await use.boundingBox();
      const at = { x: before.x + before.width / 2, y: before.y + before.height / 2 };
      await page.mouse.click(at.x, at.y);
      await rowIn(page, "tiny", "active").waitFor({ timeout: 60000 });
      await until(async () => (await page.getByTestId("recommended-box").count()) === 0, "the recommendation gone");
      await sleep(500);
      assert.deepEqual(await current(), ["model-row-tiny"]);
      const rowAfter = await tinyRow.boundingBox();
      const under = await page.evaluate(
        ({ x, y }) => document.elementFromPoint(x, y)?.closest("[data-testid^=model-row-]")?.dataset.testid ?? null,
        at,
      );
      assert.equal(under, "model-row-tiny", "the pointer still rests on the row it clicked");
      assert.ok(at.y >= rowAfter.y && at.y <= rowAfter.y + rowAfter.height, JSON.stringify({ at, rowAfter }));
      await shot(page, "use-this-model-in-place");
      assert.equal(settingsOf(home).activeWhisperModel, "tiny");
      assert.equal((await call("GetSettings")).result.modelSelectionMode, "manual");
      hub.missing.delete("ggml-small.en-q5_1.bin");
    });

    console.log("models test passed");
  } finally {
    if (browser) await browser.close();
    hub.server.close();
  }
}

runTest(main);
