// The overlay page in Debian's Chromium at a small size against velto-web-harness with a
// loaded speech model: the core's dictation events drive the pill (a dictation started and
// stopped through the harness's hotkey edge, the microphone fed a spoken sentence and the real
// whisper base weights), the waveform draws from "audio:level", the pill's widths follow the
// rules, and ResizeOverlay gets the settled size. Polishing is on and the language model counts
// as installed, but its server ends at once: the stop shows "Manifesting..." ("polish:start"),
// then "polish:error" empties the pill; without polishing the stop shows the processing waveform
// until the paste. A microphone that cannot be opened is named in the pill.
//   node overlay.test.mjs HARNESS_EXE FRONTEND_STAGE_DIR WHISPER_FIXTURES_DIR
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { control, launchBrowser, newPage, screenshots, until } from "./browser.mjs";
import { bridge, id, installFakeLanguageModel, onboard, runTest, startHarness, withHarness, writeSpeechWav } from "./harness_client.mjs";

const [harnessExe, stageDir, fixtures] = process.argv.slice(2);

async function pillBox(page) {
  return page.getByTestId("pill").boundingBox();
}

async function settledWidth(page, width) {
  await until(async () => Math.round((await pillBox(page)).width) === width, `a pill ${width} pixels wide`, 10000);
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), "velto-overlay-"));
  const models = join(home, ".local", "share", "velto", "models");
  mkdirSync(models, { recursive: true });
  // Real words need real weights: the base model from the fixture cache of the build root.
  const base = join(process.env.VELTO_FIXTURES ?? "/var/cache/velto-fixtures", "whisper", "ggml-base.bin");
  assert.ok(existsSync(base), `the whisper base weights (${base}); run inside the build root`);
  copyFileSync(base, join(models, "ggml-large-v3-turbo-q8_0.bin"));
  copyFileSync(join(fixtures, "for-tests-silero-v6.2.0-ggml.bin"), join(models, "ggml-silero-v6.2.0.bin"));
  // Polishing needs the language model installed; its server here ends at once, so polishing
  // fails.
  installFakeLanguageModel(home);
  // Every category polishes formally (the "original" personality would need no language model).
  const formal = Object.fromEntries(
    ["general", "email", "messaging", "notes", "coding"].map((c) => [c, { selectedPersonality: "formal" }]),
  );
  onboard(home, { categoryPromptSettings: formal });
  const wav = join(home, "speech.wav");
  // Two sentences with a pause, so that the first is taken into the running text while the
  // key is held, and the stop has text to polish.
  writeSpeechWav(
    wav,
    ["Please send the quarterly report to the whole team.", "We will talk about it on Friday afternoon."],
    { gap: 2, silence: 20 },
  );
  const harness = startHarness(harnessExe, home, ["--audio", wav]);
  let browser;
  await withHarness({ harness, home, close: () => browser?.close() }, async () => {
    const url = await harness.url;
    const edge = control(url);
    const shot = screenshots("overlay");
    browser = await launchBrowser(stageDir);
    const { page, problems } = await newPage(browser, { width: 200, height: 60 });
    const resizes = [];
    page.on("request", (req) => {
      if (!req.url().endsWith("/__bridge/call")) return;
      const body = JSON.parse(req.postData() ?? "{}");
      if (body.id === id("ResizeOverlay")) resizes.push(body.args);
    });
    await page.goto(`${new URL(url).origin}/overlay/?token=${new URL(url).searchParams.get("token")}`);
    assert.equal(await page.title(), "velto - Overlay");
    const pill = page.getByTestId("pill");
    await pill.waitFor({ timeout: 60000 });
    // Before any dictation: an empty recording pill, 90 pixels wide, reported with 4 pixels
    // to spare.
    await settledWidth(page, 90);
    assert.equal(Math.round((await pillBox(page)).height), 32);
    await until(() => resizes.some(([w, h]) => w === 94 && h === 36), "ResizeOverlay(94, 36)");
    // Watch the states the pill goes through, and the events the core sends.
    await page.evaluate((token) => {
      window.__events = [];
      new EventSource(`/__bridge/events?token=${token}`).onmessage = (e) => window.__events.push(JSON.parse(e.data).name);
      window.__states = [];
      const el = document.querySelector("[data-testid=pill]");
      new MutationObserver(() => window.__states.push(el.dataset.state)).observe(el, { attributes: true });
    }, new URL(url).searchParams.get("token"));

    // A dictation: the overlay shows the context beside the waveform.
    await until(async () => (await edge({ hotkey: "press" })).status === 200, "registered hotkeys", 60000);
    const label = page.getByTestId("pill-label");
    await label.waitFor();
    assert.match(await label.innerText(), /^\S.* \u00b7 Formal$/);
    await settledWidth(page, 140);
    await until(() => resizes.some(([w, h]) => w === 144 && h === 36), "ResizeOverlay(144, 36)");
    // The level events raise the middle bars above the idle envelope.
    const peak = () =>
      page.getByTestId("waveform").evaluate((canvas) => {
        const ctx = canvas.getContext("2d");
        const { width, height } = canvas;
        const data = ctx.getImageData(0, 0, width, height).data;
        let best = 0;
        for (let x = 0; x < width; x++) {
          let painted = 0;
          for (let y = 0; y < height; y++) if (data[(y * width + x) * 4 + 3] > 0) painted++;
          best = Math.max(best, painted / height);
        }
        return best;
      });
    await until(async () => (await peak()) > 0.3, "bars drawn from the audio level", 10000);
    await shot(page, "recording");

    // Let go once the rolling recognition has taken words into the running text (its log says
    // so): the text goes to polishing ("Manifesting..."), which fails, and the pill empties.
    const log = join(home, ".velto", "logs", "velto.log");
    await until(
      () => existsSync(log) && /committed_words=[1-9]/.test(readFileSync(log, "utf8")),
      "words in the running text",
      150000,
    );
    assert.equal((await edge({ hotkey: "release" })).status, 200);
    // The pill shows polishing until the error comes; an error that follows the start within
    // the same frame leaves the polishing pill undrawn, and the events say that it came.
    const polishing = () =>
      page.evaluate(
        () => window.__states.includes("polishing") || window.__events.includes("polish:error"),
      );
    try {
      await until(polishing, "the polishing pill", 60000);
    } catch (e) {
      const events = await page.evaluate(() => window.__events.join(" "));
      const states = await page.evaluate(() => window.__states.join(" "));
      const tail = existsSync(log) ? readFileSync(log, "utf8").split("\n").slice(-40).join("\n") : "(no log)";
      throw new Error(`${e.message}\nevents: ${events}\nstates: ${states}\nlog:\n${tail}`);
    }
    await until(async () => (await pill.getAttribute("data-state")) === "hidden", "the pill to empty", 180000);
    const seen = await page.evaluate(() => window.__events);
    assert.ok(seen.includes("polish:start"), seen.join(" "));
    assert.ok(seen.indexOf("polish:error") > seen.indexOf("polish:start"), seen.join(" "));
    await settledWidth(page, 90);
    await until(async () => (await page.getByText("Manifesting...").count()) === 0, "the polishing text to go");
    await shot(page, "hidden");

    // A click on the recording pill stops the dictation and shows "Manifesting..." at once.
    assert.equal((await edge({ hotkey: "press" })).status, 200);
    await label.waitFor();
    await pill.click();
    await page.getByText("Manifesting...").waitFor();
    // The shimmer starts once the text is on screen.
    await page.locator("[data-started=true]", { hasText: "Manifesting..." }).waitFor();
    await settledWidth(page, 90);
    await shot(page, "polishing");
    await until(async () => (await pill.getAttribute("data-state")) === "hidden", "the pill to empty", 180000);
    // A click while not recording does nothing.
    await pill.click();
    assert.equal(await pill.getAttribute("data-state"), "hidden");

    // Without polishing the text goes the plain way: from the release until the paste the pill
    // shows the processing waveform alone (not "Manifesting..."), then empties.
    const call = bridge(url);
    await call("SetPolishEnabled", [false]);
    assert.equal((await edge({ hotkey: "press" })).status, 200);
    await label.waitFor();
    await page.evaluate(() => {
      window.__states = [];
    });
    assert.equal((await edge({ hotkey: "release" })).status, 200);
    await until(() => page.evaluate(() => window.__states.includes("processing")), "the processing pill", 60000);
    await until(async () => (await pill.getAttribute("data-state")) === "hidden", "the pill to empty", 180000);
    const plain = await page.evaluate(() => window.__states);
    assert.ok(!plain.includes("polishing"), plain.join(" "));
    await call("SetPolishEnabled", [true]);

    // The microphone cannot be opened: the pill says so, a little wider, then empties.
    assert.equal((await edge({ microphone: "fail-next-start" })).status, 200);
    assert.equal((await edge({ hotkey: "press" })).status, 200);
    const notice = page.getByTestId("pill-message");
    await notice.waitFor();
    assert.equal(await notice.innerText(), "Microphone unavailable");
    assert.equal(await pill.getAttribute("data-state"), "message");
    await settledWidth(page, 150);
    await shot(page, "microphone-unavailable");
    await until(async () => (await pill.getAttribute("data-state")) === "hidden", "the pill to empty", 20000);
    assert.equal((await edge({ hotkey: "release" })).status, 200);

    // The same black pill under a light and a dark system appearance.
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      assert.equal(await pill.evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(0, 0, 0)", scheme);
    }
    assert.deepEqual(problems, []);
    console.log("overlay test passed");
  });
}

runTest(main);
