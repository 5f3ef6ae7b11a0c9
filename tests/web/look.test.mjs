// How the main window looks and what it says on this desktop, in Debian's Chromium against
// velto-web-harness (the real App and stores in a temporary HOME), light and dark:
// - the first run's models step, with both progress cards and the polishing model's failure
//   shown, fits the window's default size; at the smallest window it scrolls, its bar clear of
//   the rounded corners (the screenshot's pixels), with the step dots in view;
// - the dots of the other steps are muted but visible (at least 1.5:1 against the page);
// - every switch is one colour when on, and a disabled switch is drawn unlike an enabled one
//   that is off and is announced as disabled;
// - the words of this desktop: the window buttons, the input-control permission, and no macOS
//   word on any step or view;
// - Ctrl+A outside a field selects nothing, inside a text the user may copy that text alone,
//   and in a field the field's text; the interface's own words cannot be selected by a drag.
//   node look.test.mjs HARNESS_EXE FRONTEND_STAGE_DIR WHISPER_FIXTURES_DIR
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { control, launchBrowser, newPage, screenshots, until } from "./browser.mjs";
import { downloadRecommendedWithPolishingRefused, onboard, runTest, startHarness, startModelHub, withHarness } from "./harness_client.mjs";

const [harnessExe, stageDir, fixtures] = process.argv.slice(2);

// Words of another desktop that this one does not use.
const FOREIGN_WORDS =
  /\b(Zoom|Accessibility|System Settings|System Preferences|Finder|macOS|Cmd|Command|Option|Dock|menu bar|Spotlight)\b|⌘|⌥/;

// Colours as the page draws them (any CSS colour, oklch too), through a canvas: [r, g, b].
function rgbOf(page, colours) {
  return page.evaluate((list) => {
    const ctx = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
    return list.map((c) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = c;
      ctx.fillRect(0, 0, 1, 1);
      return Array.from(ctx.getImageData(0, 0, 1, 1).data.slice(0, 3));
    });
  }, colours);
}

// The contrast ratio of two sRGB colours (the WCAG definition).
function contrast(a, b) {
  const lum = ([r, g, b]) => {
    const lin = (v) => {
      const c = v / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The pixels of the page as a screenshot shows them: a function (x, y) -> [r, g, b].
async function screenPixels(page) {
  const png = (await page.screenshot()).toString("base64");
  const { width, height, data } = await page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext("2d");
    ctx.drawImage(img, 0, 0);
    return { width: img.naturalWidth, height: img.naturalHeight, data: Array.from(ctx.getImageData(0, 0, img.naturalWidth, img.naturalHeight).data) };
  }, png);
  return { width, height, at: (x, y) => data.slice((y * width + x) * 4, (y * width + x) * 4 + 3) };
}

// The page's visible words and the names it gives its controls use none of another desktop's.
async function expectOwnWords(page, what) {
  const text = await page.evaluate(() => {
    const names = [...document.querySelectorAll("[title], [aria-label], [placeholder]")].flatMap((el) =>
      ["title", "aria-label", "placeholder"].map((a) => el.getAttribute(a) ?? ""),
    );
    return `${document.body.innerText}\n${names.join("\n")}`;
  });
  const found = text.match(FOREIGN_WORDS);
  assert.equal(found, null, `${what}: "${found?.[0]}" in ${JSON.stringify(text.slice(Math.max(0, (found?.index ?? 0) - 80), (found?.index ?? 0) + 80))}`);
}

// The window buttons carry this desktop's names, as their names and their tooltips.
async function expectWindowButtons(page, what) {
  const buttons = await page
    .getByTestId("window-controls")
    .first()
    .locator("button")
    .evaluateAll((list) => list.map((b) => [b.getAttribute("aria-label"), b.title]));
  assert.deepEqual(
    buttons,
    [
      ["Close", "Close"],
      ["Minimize", "Minimize"],
      ["Maximize", "Maximize"],
    ],
    what,
  );
}

// Shows the page in a light or dark appearance, once the page has taken it.
async function scheme(page, which) {
  await page.emulateMedia({ colorScheme: which });
  await until(
    () => page.evaluate((dark) => document.documentElement.classList.contains("dark") === dark, which === "dark"),
    `the ${which} appearance`,
  );
  await page.waitForTimeout(100);
}

// The step dots: the current one and the others, each against the page behind them.
async function dotContrasts(page) {
  const [current, other, behind] = await page.evaluate(() => {
    const row = document.querySelector("[data-testid=progress-dots]");
    const bg = getComputedStyle(row).backgroundColor;
    const dots = [...row.querySelectorAll("[data-testid=progress-dot]")];
    const colour = (d) => getComputedStyle(d).backgroundColor;
    return [colour(dots.find((d) => d.dataset.current === "true")), colour(dots.find((d) => d.dataset.current !== "true")), bg];
  });
  const [c, o, b] = await rgbOf(page, [current, other, behind]);
  return { current: contrast(c, b), other: contrast(o, b) };
}

async function firstRun(browser, hub) {
  const home = mkdtempSync(join(tmpdir(), "velto-look-first-run-"));
  const harness = startHarness(harnessExe, home, ["--download-base", hub.base]);
  let context;
  await withHarness({ harness, home, close: () => context?.close() }, async () => {
    const url = await harness.url;
    const edge = control(url);
    const shot = screenshots("look-first-run");
    const opened = await newPage(browser);
    context = opened.context;
    const { page, problems } = opened;
    await page.emulateMedia({ colorScheme: "light" });
    // A display without the input extensions: the permission card stays to be read.
    assert.equal((await edge({ accessibility: false })).status, 200);
    await page.goto(url);
    await page.getByRole("heading", { name: "Welcome to Velto" }).waitFor({ timeout: 60000 });
    await expectWindowButtons(page, "welcome");
    await expectOwnWords(page, "welcome");
    await page.getByRole("button", { name: "Get Started" }).click();

    // Permissions: what X11 offers is input control, not accessibility.
    const input = page.getByTestId("permission-accessibility");
    await input.and(page.locator("[data-status=denied]")).waitFor();
    await input.getByText("Input Control", { exact: true }).waitFor();
    await page.getByTestId("permission-accessibility-problem").waitFor();
    await expectOwnWords(page, "permissions");
    await shot(page, "permissions");
    // The dots of the other steps are muted but visible, in both themes.
    for (const which of ["light", "dark"]) {
      await scheme(page, which);
      const c = await dotContrasts(page);
      assert.ok(c.other >= 1.5, `${which}: the other steps' dots at ${c.other.toFixed(2)}:1`);
      assert.ok(c.current > c.other * 1.5, `${which}: the current dot stands out (${c.current.toFixed(2)}:1)`);
      console.log(`${which}: step dots ${c.current.toFixed(2)}:1 (current), ${c.other.toFixed(2)}:1 (others)`);
      await shot(page, `permissions-dots-${which}`);
    }
    await scheme(page, "light");
    await page.getByRole("button", { name: "Continue" }).click();

    await page.getByRole("heading", { name: "Set your recording shortcuts" }).waitFor();
    await expectOwnWords(page, "shortcuts");
    await page.getByRole("button", { name: "Skip and use defaults" }).click();
    await page.getByRole("heading", { name: /Set the languages you/ }).waitFor();
    await expectOwnWords(page, "languages");
    await page.getByRole("button", { name: "Continue" }).click();

    // Models: the speech model downloads, the polishing model is refused: both cards, the
    // failure as one sentence, the optional note and the second download button.
    await page.getByRole("heading", { name: "Download Models" }).waitFor();
    await page.getByTestId("recommendation").waitFor();
    await downloadRecommendedWithPolishingRefused(page);
    await page.getByRole("button", { name: "Download Polishing Model" }).waitFor();
    // The polishing model's card no longer says it is downloading.
    await page.getByTestId("polish-model").getByText("Smart style & grammar fix").waitFor();
    await page.getByTestId("polish-optional").waitFor();
    await expectOwnWords(page, "models");
    const scroller = page.getByTestId("step-scroller");
    const geometry = () =>
      scroller.evaluate((el) => {
        const dots = el.querySelector("[data-testid=progress-dots]").getBoundingClientRect();
        const box = el.getBoundingClientRect();
        return {
          overflow: el.scrollHeight - el.clientHeight,
          dotsTop: dots.top,
          dotsBottom: dots.bottom,
          top: box.top,
          bottom: box.bottom,
          windowHeight: window.innerHeight,
        };
      });
    // At the window's default size all of it fits: nothing scrolls, the dots are in view.
    let g = await geometry();
    assert.ok(g.overflow <= 0, `the models step overflows the default window by ${g.overflow} px`);
    assert.ok(g.dotsTop >= g.top && g.dotsBottom <= g.bottom, `the dots in view: ${JSON.stringify(g)}`);
    for (const which of ["light", "dark"]) {
      await scheme(page, which);
      await shot(page, `models-default-size-${which}`);
    }
    await scheme(page, "light");

    // At the smallest window the step scrolls; its dots stay in view at the top and at the
    // end, and its bar keeps clear of the window's rounded corner (16 px) at the foot.
    await page.setViewportSize({ width: 560, height: 480 });
    g = await geometry();
    assert.ok(g.overflow > 0, "the step scrolls at the smallest window");
    assert.ok(g.dotsBottom <= g.bottom && g.dotsTop >= g.top, `the dots in view before scrolling: ${JSON.stringify(g)}`);
    await scroller.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await page.waitForTimeout(200);
    g = await geometry();
    assert.ok(g.dotsBottom <= g.bottom && g.dotsTop >= g.top, `the dots in view at the end: ${JSON.stringify(g)}`);
    await shot(page, "models-smallest-end", { settle: 0 });
    const px = await screenPixels(page);
    const [background] = await rgbOf(page, [await page.evaluate(() => getComputedStyle(document.querySelector("[data-testid=progress-dots]")).backgroundColor)]);
    const differs = (p) => p.some((v, i) => Math.abs(v - background[i]) > 12);
    const barColumns = [px.width - 7, px.width - 5, px.width - 3];
    const inCorner = [];
    for (const x of barColumns) {
      for (let y = px.height - 16; y < px.height; y++) if (differs(px.at(x, y))) inCorner.push([x, y, px.at(x, y)]);
    }
    assert.deepEqual(inCorner, [], "nothing of the scroll bar in the rounded corner");
    let thumb = 0;
    for (let y = 40; y < px.height - 16; y++) if (differs(px.at(px.width - 5, y))) thumb++;
    assert.ok(thumb > 20, `the scroll bar's thumb is drawn (${thumb} pixels)`);
    await page.setViewportSize({ width: 1126, height: 768 });
    assert.deepEqual(problems, []);
  });
}

const entry = {
  id: "kept",
  timestamp: new Date().toISOString(),
  original: "please send the quarterly figures to Dana",
  polished: "",
  wordCount: 7,
  language: "en",
  appContext: "",
  appBundleID: "",
  duration: 3,
  audioPath: "",
};

async function mainWindow(browser) {
  const home = mkdtempSync(join(tmpdir(), "velto-look-main-"));
  const data = onboard(home, { modelSelectionMode: "manual", filterFillerWords: true, collapseStutters: false });
  writeFileSync(join(data, "history.json"), JSON.stringify({ version: 1, entries: [entry] }, null, 2));
  const harness = startHarness(harnessExe, home);
  let context;
  await withHarness({ harness, home, close: () => context?.close() }, async () => {
    const url = await harness.url;
    const shot = screenshots("look-main");
    const opened = await newPage(browser);
    context = opened.context;
    const { page, problems } = opened;
    await page.emulateMedia({ colorScheme: "light" });
    await page.goto(url);
    await page.getByTestId("main-layout").waitFor({ timeout: 60000 });
    await page.getByTestId("entry-text").first().waitFor();
    await expectWindowButtons(page, "main layout");
    const selection = () => page.evaluate(() => window.getSelection()?.toString() ?? "");

    // Ctrl+A outside a field: nothing of the interface is selected.
    const label = page.getByTestId("history-group").first().locator("h3");
    await label.click();
    await page.keyboard.press("Control+A");
    assert.equal(await selection(), "", "Ctrl+A on Home selects nothing");
    // A drag across the interface's words selects nothing either.
    const box = await label.boundingBox();
    await page.mouse.move(box.x + 1, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 400, box.y + box.height / 2, { steps: 8 });
    await page.mouse.up();
    assert.equal(await selection(), "", "a drag over the interface's words selects nothing");
    await shot(page, "home");

    // Views: this desktop's words; transcripts stay selectable and the chrome does not.
    const views = [
      ["Home", "history"],
      ["Transcriptions", "transcriptions"],
      ["Dictionary", "dictionary"],
      ["Personalize", "context-routing"],
      ["Settings", "settings"],
    ];
    for (const [label] of views) {
      await page.getByRole("button", { name: label, exact: true }).first().click();
      await page.waitForTimeout(300);
      await expectOwnWords(page, label);
    }
    await page.getByRole("button", { name: "Transcriptions", exact: true }).first().click();
    const userSelect = (locator) => locator.evaluate((el) => getComputedStyle(el).userSelect);
    assert.equal(await userSelect(page.getByTestId("entry-text").first()), "text", "a transcript can be selected");
    await page.getByTestId("entry-text").first().click();
    const original = page.getByTestId("detail-original");
    await original.waitFor();
    assert.equal(await userSelect(original), "text", "a transcript can be selected");
    assert.equal(await userSelect(page.getByRole("heading", { name: "Original Transcription" })), "none", "a heading cannot");
    await shot(page, "transcription-detail");

    // Settings: the log file's path is a text to copy: Ctrl+A in it selects it alone.
    await page.getByRole("button", { name: "Settings", exact: true }).first().click();
    const logPath = page.getByTestId("log-path").locator("code");
    const logFile = join(home, ".velto", "logs", "velto.log");
    await until(async () => (await logPath.innerText()) === logFile, "the log file's path on the page");
    // A click while the view still settles may land beside the path: the click and Ctrl+A are
    // tried again until they select it (a page whose Ctrl+A selects more never does).
    let selected = "";
    try {
      await until(async () => {
        await logPath.scrollIntoViewIfNeeded();
        await logPath.click();
        await page.keyboard.press("Control+A");
        selected = await selection();
        return selected === logFile;
      }, "Ctrl+A in the log file's path to select it alone", 10000);
    } catch (e) {
      assert.equal(selected, logFile, e.message);
    }

    // Switches: one colour for "on"; a disabled switch (Auto-Polish without a language model)
    // is drawn unlike an enabled one that is off, and is announced as disabled.
    await page.getByRole("switch", { name: "Auto-Polish", disabled: true }).waitFor();
    for (const which of ["light", "dark"]) {
      await scheme(page, which);
      const switches = await page.getByRole("switch").evaluateAll((list) =>
        list.map((s) => ({
          name: s.getAttribute("aria-label") ?? document.getElementById(s.getAttribute("aria-labelledby") ?? "")?.innerText ?? "",
          on: s.getAttribute("aria-checked") === "true",
          disabled: s.disabled,
          track: getComputedStyle(s).backgroundColor,
          border: getComputedStyle(s).borderColor,
          knob: getComputedStyle(s.firstElementChild).backgroundColor,
          knobWidth: s.firstElementChild.getBoundingClientRect().width,
        })),
      );
      const on = switches.filter((s) => s.on && !s.disabled);
      assert.ok(on.length >= 2, `${which}: ${JSON.stringify(switches)}`);
      const onColours = new Set((await rgbOf(page, on.map((s) => s.track))).map((c) => c.join(",")));
      assert.equal(onColours.size, 1, `${which}: one colour for on: ${JSON.stringify(on)}`);
      const off = switches.find((s) => !s.on && !s.disabled);
      const disabled = switches.find((s) => s.name === "Auto-Polish");
      assert.ok(off && disabled?.disabled && !disabled.on, `${which}: ${JSON.stringify(switches)}`);
      const [offTrack, disabledTrack, offKnob, disabledKnob] = await rgbOf(page, [
        off.track,
        disabled.track,
        off.knob,
        disabled.knob,
      ]);
      assert.notDeepEqual(disabledTrack, offTrack, `${which}: the disabled track differs from an off one`);
      assert.notDeepEqual(disabledKnob, offKnob, `${which}: the disabled knob differs from an off one`);
      assert.ok(disabled.knobWidth < off.knobWidth, `${which}: the disabled knob is smaller`);
      await page.getByRole("switch", { name: "Auto-Polish" }).scrollIntoViewIfNeeded();
      await shot(page, `switches-${which}`);
    }
    await scheme(page, "light");

    // A field: Ctrl+A selects the field's text, as anywhere.
    await page.getByRole("button", { name: "Dictionary", exact: true }).first().click();
    const field = page.getByRole("textbox").first();
    await field.fill("Kubernetes");
    await field.press("Control+A");
    assert.deepEqual(
      await field.evaluate((el) => [el.selectionStart, el.selectionEnd]),
      [0, "Kubernetes".length],
      "Ctrl+A in a field selects its text",
    );
    assert.deepEqual(problems, []);
  });
}

async function main() {
  const hub = await startModelHub(fixtures);
  const browser = await launchBrowser(stageDir, { scrollbars: true });
  try {
    await firstRun(browser, hub);
    await mainWindow(browser);
  } finally {
    await browser.close();
    hub.server.close();
  }
  console.log("look test passed");
}

runTest(main);
