// The speech model files a user has, in Debian's Chromium against velto-web-harness (the real
// App, stores and recognition service on a temporary HOME; whisper.cpp's small test model as
// the model files, and a file that is not a model):
// - after a first run without a network the chosen model is missing, and the user copied
//   another one in: Velto uses it, and Settings says which model is active, that the chosen one
//   is not installed, where model files live and how they are named, and opens that folder;
//   files copied in or taken away while Settings is shown appear and go in its list;
// - a model file that does not load: the banner names the file and the error, and loads it again
//   once it is mended;
// - no model at all: the banner says so, a hotkey press says so in the pill (two lines), and a
//   model copied in while Velto runs is loaded by itself, which Settings says.
//   node model_files.test.mjs HARNESS_EXE FRONTEND_STAGE_DIR WHISPER_FIXTURES_DIR
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { control, launchBrowser, newPage, screenshots, until } from "./browser.mjs";
import { bridge, onboard, runTest, startHarness, withHarness } from "./harness_client.mjs";

const [harnessExe, stageDir, fixtures] = process.argv.slice(2);
const tiny = join(fixtures, "for-tests-ggml-tiny.bin");
const tinyEn = join(fixtures, "for-tests-ggml-tiny.en.bin");

// An onboarded home with these settings; its model directory holds the voice-activity model
// (so that no load fetches it) and the given model files: {name: source file or text}.
function makeHome(settings, files = {}) {
  const home = mkdtempSync(join(tmpdir(), "velto-model-files-"));
  const models = join(home, ".local", "share", "velto", "models");
  mkdirSync(models, { recursive: true });
  copyFileSync(join(fixtures, "for-tests-silero-v6.2.0-ggml.bin"), join(models, "ggml-silero-v6.2.0.bin"));
  for (const [name, source] of Object.entries(files)) putModel(home, name, source);
  onboard(home, settings);
  return home;
}

const modelsDir = (home) => join(home, ".local", "share", "velto", "models");
const modelFile = (home, name) => join(modelsDir(home), `ggml-${name}.bin`);
// Copies a test model in place, or writes a text where a model belongs.
function putModel(home, name, source) {
  if (source.startsWith("/")) copyFileSync(source, modelFile(home, name));
  else writeFileSync(modelFile(home, name), source);
}

// One harness on `home` with a page on the main window; the page's errors must stay empty.
async function withApp(browser, home, body) {
  const harness = startHarness(harnessExe, home);
  let context;
  await withHarness({ harness, home, close: () => context?.close() }, async () => {
    const url = await harness.url;
    const opened = await newPage(browser);
    context = opened.context;
    const { page, problems } = opened;
    // The migration offer is not what these flows are about.
    page.removeAllListeners("dialog");
    await page.goto(url);
    await page.getByTestId("main-layout").waitFor({ timeout: 60000 });
    await body({ page, url, call: bridge(url), harness });
    assert.deepEqual(problems, []);
  });
}

async function openSettings(page) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByTestId("view-settings").waitFor();
  const state = page.getByTestId("speech-model-state");
  await state.waitFor();
  return state;
}

const rowIn = (page, name, state) => page.locator(`[data-testid="model-row-${name}"][data-state=${state}]`);

async function main() {
  const shot = screenshots("model-files");
  let browser;
  try {
    browser = await launchBrowser(stageDir);

    // The first hour: offline, the recommended model could not be had and stays the
    // choice; the user copied the base model in before this start.
    const offline = {
      languages: ["English"],
      modelSelectionMode: "auto",
      autoRecommendedModel: "small.en-q5_1",
      activeWhisperModel: "small.en-q5_1",
    };
    let home = makeHome(offline, { base: tiny });
    await withApp(browser, home, async ({ page, url, call, harness }) => {
      assert.deepEqual(await call("IsReady"), { result: true });
      const status = (await call("GetSpeechModelStatus")).result;
      assert.equal(status.state, "loaded");
      assert.equal(status.activeModel, "base");
      assert.equal(await page.getByTestId("speech-model-banner").count(), 0);

      const state = await openSettings(page);
      assert.equal(await state.getByTestId("active-model").innerText(), "base");
      assert.equal(
        await state.getByTestId("chosen-model-note").innerText(),
        "Your chosen model small.en-q5_1 is not installed; base is used instead. Download it below.",
      );
      assert.equal(await state.getByTestId("models-dir").innerText(), modelsDir(home));
      assert.match(await state.getByTestId("models-dir-help").innerText(), /files named ggml-<name>\.bin/);
      await rowIn(page, "base", "active").waitFor();
      await rowIn(page, "small.en-q5_1", "missing").waitFor();
      // The path can be selected and copied.
      assert.equal(await state.getByTestId("models-dir").evaluate((el) => getComputedStyle(el).userSelect), "text");
      await state.scrollIntoViewIfNeeded();
      await shot(page, "settings-chosen-not-installed");

      await state.getByRole("button", { name: "Open Folder" }).click();
      await until(
        () => harness.stderr().includes(`msg="harness: not started" program=xdg-open args=file://${modelsDir(home)}`),
        "the model folder opened with xdg-open",
      );
      assert.equal(await state.getByTestId("models-dir-error").count(), 0);
      // A desktop where nothing opens folders: the section says so; the path is still there.
      assert.equal((await control(url)({ opener: false })).status, 200);
      const openFolder = state.getByRole("button", { name: "Open Folder" });
      const buttonBefore = await openFolder.boundingBox();
      await openFolder.click();
      // One plain sentence under the path it points to; the opener's own words are in the log.
      assert.equal(
        await state.getByTestId("models-dir-error").innerText(),
        "No application on this desktop could open the model folder; copy its path above to open it yourself.",
      );
      // The button stays where it was clicked.
      const buttonAfter = await openFolder.boundingBox();
      assert.ok(
        Math.abs(buttonAfter.y - buttonBefore.y) < 0.5 && Math.abs(buttonAfter.x - buttonBefore.x) < 0.5,
        `Open Folder stays: ${JSON.stringify(buttonBefore)} then ${JSON.stringify(buttonAfter)}`,
      );
      const dirBox = await state.getByTestId("models-dir").boundingBox();
      const errorBox = await state.getByTestId("models-dir-error").boundingBox();
      assert.ok(errorBox.y >= dirBox.y + dirBox.height, `the sentence ${JSON.stringify(errorBox)} is under the path ${JSON.stringify(dirBox)}`);
      await state.scrollIntoViewIfNeeded();
      await shot(page, "settings-folder-not-opened");

      // Files copied in and taken away while Settings is shown appear and go.
      putModel(home, "tiny.en", tinyEn);
      await rowIn(page, "tiny.en", "downloaded").waitFor({ timeout: 20000 });
      await page.getByTestId("model-row-tiny.en").scrollIntoViewIfNeeded();
      await shot(page, "settings-file-copied-in");
      rmSync(modelFile(home, "tiny.en"));
      await rowIn(page, "tiny.en", "missing").waitFor({ timeout: 20000 });
      assert.equal(await state.getByTestId("active-model").innerText(), "base");
    });

    // A file that does not load, the only one: the banner names it and the error; once the
    // file is mended, "Try Again" loads it.
    home = makeHome(
      { languages: ["English"], modelSelectionMode: "manual", activeWhisperModel: "base" },
      { base: "not a whisper model" },
    );
    await withApp(browser, home, async ({ page, call }) => {
      const banner = page.locator("[data-testid=speech-model-banner][data-state=failed]");
      await banner.waitFor();
      await banner.getByText("The speech model could not be loaded").waitFor();
      assert.equal(await banner.getByTestId("speech-model-failed-file").innerText(), `File: ${modelFile(home, "base")}`);
      assert.equal(
        await banner.getByTestId("speech-model-load-error").innerText(),
        `failed to load whisper model from ${modelFile(home, "base")}: the file is not a loadable whisper model`,
      );
      await shot(page, "banner-file-failed");
      const state = await openSettings(page);
      assert.equal(await state.getByTestId("active-model").innerText(), "None: dictation needs a speech model");
      assert.equal(await state.getByTestId("chosen-model-note").innerText(), "Your chosen model base could not be loaded.");
      await state.getByTestId("model-load-error").getByText(/did not load: failed to load whisper model/).waitFor();
      await state.scrollIntoViewIfNeeded();
      await shot(page, "settings-file-failed");

      putModel(home, "base", tiny);
      await banner.getByRole("button", { name: "Try Again" }).click();
      await page.getByTestId("speech-model-banner").waitFor({ state: "detached", timeout: 30000 });
      assert.deepEqual(await call("IsReady"), { result: true });
      await state.getByTestId("active-model").getByText("base", { exact: true }).waitFor();
      assert.equal(await state.getByTestId("model-load-error").count(), 0);
    });

    // No model at all: the banner offers the recommended one; a hotkey press says in the pill
    // that there is none and where to get one; a model copied in while Velto runs is loaded by
    // itself.
    home = makeHome({ languages: ["English"], modelSelectionMode: "manual" });
    await withApp(browser, home, async ({ page, url, call }) => {
      const banner = page.getByTestId("speech-model-banner");
      await page.locator("[data-testid=speech-model-banner][data-state=none-installed]").waitFor();
      await banner.getByText("No speech model installed").waitFor();

      const overlay = await page.context().newPage();
      await overlay.setViewportSize({ width: 220, height: 60 });
      await overlay.goto(`${new URL(url).origin}/overlay/?token=${new URL(url).searchParams.get("token")}`);
      const pill = overlay.getByTestId("pill");
      await pill.waitFor({ timeout: 60000 });
      const edge = control(url);
      // Pressed until the pill says it: a press before the freshly opened overlay page listens
      // to the core's events is not seen by it (a busy machine can take seconds to get there).
      const message = overlay.locator("[data-testid=pill][data-state=message]");
      await until(
        async () => {
          if ((await edge({ hotkey: "press" })).status !== 200) return false;
          if (await message.waitFor({ timeout: 5000 }).then(() => true, () => false)) return true;
          await edge({ hotkey: "release" });
          return false;
        },
        "the pill's message about the missing model",
        60000,
      );
      assert.equal(await overlay.getByTestId("pill-message").innerText(), "No speech model yet");
      assert.equal(await overlay.getByTestId("pill-detail").innerText(), "Get one in Settings \u2192 AI Models");
      await until(async () => Math.round((await pill.boundingBox()).width) === 220, "the two-line pill's width");
      // The second line is large enough to read on the black pill, with room between its words (it
      // was 9 px, "Get one" read as one word); the real window's test checks its pixels.
      const look = await overlay.getByTestId("pill-detail").evaluate((e) => {
        const style = getComputedStyle(e);
        const range = document.createRange();
        const text = e.firstChild;
        const width = (from, to) => {
          range.setStart(text, from);
          range.setEnd(text, to);
          return range.getBoundingClientRect().width;
        };
        return { size: parseFloat(style.fontSize), space: width(3, 4), letter: width(1, 2) };
      });
      assert.ok(look.size >= 10, `the second line's size: ${look.size} px`);
      assert.ok(look.space >= 3.5, `the space between its words: ${look.space} px (a letter: ${look.letter} px)`);
      // Both lines inside the pill.
      const [pillBox, lines] = [await pill.boundingBox(), await overlay.getByRole("status").boundingBox()];
      assert.ok(lines.x >= pillBox.x && lines.x + lines.width <= pillBox.x + pillBox.width, JSON.stringify({ pillBox, lines }));
      for (const id of ["pill-message", "pill-detail"]) {
        const box = await overlay.getByTestId(id).boundingBox();
        assert.ok(box.x >= pillBox.x + 4 && box.x + box.width <= pillBox.x + pillBox.width - 4, `${id} inside the pill`);
        assert.ok(box.y >= pillBox.y && box.y + box.height <= pillBox.y + pillBox.height, `${id} inside the pill`);
      }
      await shot(overlay, "pill-no-model", { settle: 0 });
      await overlay.locator("[data-testid=pill][data-state=hidden]").waitFor({ timeout: 20000 });
      assert.equal((await edge({ hotkey: "release" })).status, 200);
      assert.deepEqual(await call("IsTranscribing"), { result: false });
      await overlay.close();

      // Copied in while none is loaded: loaded by itself, as a start would, and Settings says so.
      putModel(home, "base", tiny);
      await banner.waitFor({ state: "detached", timeout: 30000 });
      assert.deepEqual(await call("IsReady"), { result: true });
      const status = (await call("GetSpeechModelStatus")).result;
      assert.equal(status.activeModel, "base");
      assert.equal(status.foundModel, "base");
      const state = await openSettings(page);
      assert.equal(await state.getByTestId("active-model").innerText(), "base");
      assert.equal(
        await state.getByTestId("found-model-note").innerText(),
        "base was put in the model folder and loaded by itself.",
      );
      await state.scrollIntoViewIfNeeded();
      await shot(page, "settings-model-copied-in");
    });

    console.log("model files test passed");
  } finally {
    await browser?.close();
  }
}

runTest(main);
