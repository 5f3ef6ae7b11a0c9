// The Personalize view in Debian's Chromium against velto-web-harness (the real App and stores
// in a fresh HOME whose applications are two desktop entries written here): choosing a
// personality, editing a prompt and closing the card with Escape while the field still has
// focus, resetting a prompt and typing its default back, the global override, adding an
// application found by name and removing it, an application that is not installed, names from
// outside shown as text, the personality posters and animations (each downloaded once, moving,
// let go when scrolled off the screen, and the poster left where one does not load), the
// selected tile's ring drawn whole, a keyboard walk and the accessibility names, light and dark
// screenshots.
//   node personalize.test.mjs HARNESS_EXE FRONTEND_STAGE_DIR
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, newPage, screenshots, settledBox, until } from "./browser.mjs";
import { bridge, id, onboard, runTest, startHarness, withHarness } from "./harness_client.mjs";

const [harnessExe, stageDir] = process.argv.slice(2);
const PERSONALITIES = ["original", "casual", "excited", "formal", "custom"];

function desktopEntry(dir, id, name, icon) {
  const lines = ["[Desktop Entry]", "Type=Application", `Name=${name}`, `Exec=${id.toLowerCase()}`];
  if (icon) lines.push(`Icon=${icon}`);
  writeFileSync(join(dir, `${id}.desktop`), `${lines.join("\n")}\n`);
}

// An animation that moves: its picture is loaded, and two pictures of it a second apart differ.
async function expectMoving(animation, what) {
  await until(() => animation.evaluate((i) => i.complete && i.naturalWidth > 0), `${what} animation loaded`);
  const before = await animation.screenshot();
  await new Promise((r) => setTimeout(r, 1000));
  const after = await animation.screenshot();
  assert.ok(!after.equals(before), `${what}: the picture stands still`);
}

// The elements around `tile` whose visible box cuts its ring (its outer box shadow, a focus
// ring with its offset), with what sticks out; empty when the ring is drawn whole.
function ringClips(tile) {
  return tile.evaluate((el) => {
    const shadows = getComputedStyle(el).boxShadow.split(/,(?![^(]*\))/).filter((x) => x.trim() !== "none");
    let reach = 0;
    for (const sh of shadows) {
      if (/inset/.test(sh)) continue;
      const [x = 0, y = 0, blur = 0, spread = 0] = (sh.replace(/rgba?\([^)]*\)|#[0-9a-f]+/gi, "").match(/-?[\d.]+px/g) ?? []).map(parseFloat);
      reach = Math.max(reach, Math.max(Math.abs(x), Math.abs(y)) + blur + spread);
    }
    if (reach === 0) return [{ element: "the tile", cut: "has no ring" }];
    const r = el.getBoundingClientRect();
    const ring = { left: r.left - reach, top: r.top - reach, right: r.right + reach, bottom: r.bottom + reach };
    const cuts = [];
    for (let a = el.parentElement; a; a = a.parentElement) {
      const cs = getComputedStyle(a);
      if (cs.overflowX === "visible" && cs.overflowY === "visible") continue;
      const b = a.getBoundingClientRect();
      const box = { left: b.left + a.clientLeft, top: b.top + a.clientTop };
      box.right = box.left + a.clientWidth;
      box.bottom = box.top + a.clientHeight;
      const out = ["left", "top"].filter((k) => ring[k] < box[k] - 0.5).concat(["right", "bottom"].filter((k) => ring[k] > box[k] + 0.5));
      if (out.length > 0) cuts.push({ element: a.className.slice(0, 60), cut: out.join(" "), ring, box });
    }
    return cuts;
  });
}

// Waits for `tile`'s ring (it fades in) and expects it drawn whole.
async function expectRingWhole(tile, what) {
  await until(async () => (await ringClips(tile)).length === 0, what, 5000).catch(async (err) => {
    throw new Error(`${err.message} to be drawn whole: ${JSON.stringify(await ringClips(tile))}`);
  });
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), "velto-personalize-"));
  // An application chosen before whose desktop entry is gone since.
  const data = onboard(home, { modelSelectionMode: "auto", appPresetAssignments: { "com.example.Gone": "" } });
  const apps = join(home, ".local", "share", "applications");
  mkdirSync(apps, { recursive: true });
  desktopEntry(apps, "org.example.ScribblePad", "Scribble Pad", join(stageDir, "public", "images", "logo.png"));
  desktopEntry(apps, "org.example.BoldNotes", "<b>Bold</b> Notes <img src=x onerror=window.__injected=1>");
  const settings = () => JSON.parse(readFileSync(join(data, "settings.json"), "utf8"));
  const calls = [];
  const settled = (what, check) =>
    until(() => check(settings()), what).catch((err) => {
      throw new Error(`${err.message}; settings.json: ${JSON.stringify(settings())}\n${calls.join("\n")}`);
    });

  const harness = startHarness(harnessExe, home);
  let browser;
  await withHarness({ harness, home, close: () => browser?.close() }, async () => {
    const url = await harness.url;
    const call = bridge(url);
    const defaults = (await call("GetDefaultPersonalityPrompts")).result;
    const shot = screenshots("personalize");
    const shotDir = join(process.env.VELTO_ARTIFACTS_DIR ?? join(process.cwd(), "web-artifacts"), "personalize");
    browser = await launchBrowser(stageDir);
    const { page, problems } = await newPage(browser);
    page.on("console", (m) => {
      if (m.type() === "error") problems.push(`console: ${m.text()}`);
    });
    const names = Object.fromEntries(["SetCategoryPersonalityPrompt", "ResetCategoryPersonalityPrompt", "SetCategoryPersonality"].map((n) => [id(n), n]));
    page.on("request", (r) => {
      if (!r.url().endsWith("/__bridge/call")) return;
      const body = JSON.parse(r.postData() ?? "{}");
      if (names[body.id]) calls.push(`${names[body.id]} ${JSON.stringify(body.args)}`);
    });
    const animationRequests = [];
    const animationsFetched = [];
    const isAnimation = (u) => /\/personalities\/[a-z]+\.webp$/.test(u);
    page.on("request", (r) => {
      if (isAnimation(r.url())) animationRequests.push(new URL(r.url()).pathname);
    });
    page.on("requestfinished", (r) => {
      if (isAnimation(r.url())) animationsFetched.push(new URL(r.url()).pathname);
    });
    await page.emulateMedia({ reducedMotion: "reduce", colorScheme: "light" });
    await page.clock.install();
    await page.goto(url);
    await page.getByTestId("main-layout").waitFor({ timeout: 60000 });
    // The five animations are fetched once the page is idle.
    await until(() => PERSONALITIES.every((p) => animationsFetched.includes(`/images/personalities/${p}.webp`)), "the animations");

    await page.getByRole("button", { name: "Personalize" }).click();
    await page.getByRole("heading", { name: "Context Routing" }).waitFor();
    await page.getByText("How it works").waitFor();
    const grid = page.getByTestId("context-grid");
    const titles = await grid.getByTestId("card-title").allInnerTexts();
    assert.deepEqual(titles, ["Email", "Messaging", "Notes", "Coding", "General", "Gone"]);
    assert.equal(await grid.locator(":scope > *").last().innerText(), "Add Context");
    // Every card starts on Original and shows its poster.
    const posters = await grid.locator("[data-testid^=context-card-] img").evaluateAll((imgs) =>
      imgs.map((i) => ({ src: new URL(i.src).pathname, ok: i.complete && i.naturalWidth > 0 })),
    );
    await until(
      () => grid.locator("[data-testid^=context-card-] img").evaluateAll((imgs) => imgs.every((i) => i.naturalWidth > 0)),
      "the posters",
    );
    assert.ok(posters.every((p) => p.src === "/images/personalities/original-poster.webp"), JSON.stringify(posters));
    await shot(page, "grid-light");

    // Email: the original personality has no prompt to edit.
    const emailCard = page.getByTestId("context-card-email");
    await emailCard.getByRole("button", { name: "Open card" }).click();
    const email = page.getByRole("dialog", { name: "Email" });
    await email.waitFor();
    await email.getByText("Choose the tone for email context").waitFor();
    await email.getByText("Formatting and rewriting is deactivated").waitFor();
    const disabled = email.getByRole("textbox", { name: "Prompt input disabled for original personality" });
    assert.equal(await disabled.isDisabled(), true);
    // A field that cannot be edited offers no grip to resize it.
    const resize = (field) => field.evaluate((el) => getComputedStyle(el).resize);
    assert.equal(await resize(disabled), "none");
    assert.equal(await email.getByRole("region", { name: "Prompt editor disabled" }).count(), 1);
    assert.equal(await email.getByRole("button", { name: "Reset" }).count(), 0);
    await shot(page, "card-original");

    // Choosing Casual selects it at once, widens its column and is stored.
    await email.getByRole("button", { name: "Casual: Relaxed, friendly, conversational" }).click();
    await settled("casual stored", (s) => s.categoryPromptSettings?.email?.selectedPersonality === "casual");
    const columns = () =>
      email
        .getByTestId("personality-grid")
        .evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(" ").map(parseFloat));
    await until(async () => {
      const c = await columns();
      return Math.abs(c[1] / c[0] - 4) < 0.05 && c.slice(2).every((w) => Math.abs(w - c[0]) < 0.5);
    }, "the Casual column to take 6 of 12 fractions");
    const prompt = email.getByRole("textbox", { name: "Prompt", exact: true });
    assert.equal(await prompt.inputValue(), defaults.email.casual);
    assert.equal(await resize(prompt), "vertical", "the prompt that can be edited can be made taller");
    await email.getByText("Instructions for the Casual personality").waitFor();
    assert.equal(await email.getByRole("button", { name: "Reset" }).count(), 0);

    // The animation shown comes from the page's cache: the same bytes as the file, under an object
    // address, for the tile and the card alike.
    const tileAnimation = email.getByTestId("tile-casual").locator("img[data-animation]");
    await until(async () => (await tileAnimation.getAttribute("src")).startsWith("blob:"), "the cached tile animation");
    assert.equal(await tileAnimation.getAttribute("data-animation"), "/images/personalities/casual.webp");
    const mediaAnimation = email.getByTestId("personality-media").locator("img[data-animation]");
    assert.equal(await mediaAnimation.getAttribute("data-animation"), "/images/personalities/casual.webp");
    await until(async () => (await mediaAnimation.getAttribute("src")) === (await tileAnimation.getAttribute("src")), "one cached copy");
    const size = await tileAnimation.evaluate(async (i) => (await (await fetch(i.src)).arrayBuffer()).byteLength);
    assert.equal(size, statSync(join(stageDir, "public", "images", "personalities", "casual.webp")).size);
    // Both move: their pictures change.
    for (const [what, animation] of [["tile", tileAnimation], ["card", mediaAnimation]]) {
      await expectMoving(animation, what);
    }
    assert.equal(
      new URL(await email.getByTestId("personality-media").locator("img:not([data-animation])").getAttribute("src"), url).pathname,
      "/images/personalities/casual-poster.webp",
    );
    // Only the selected tile carries an animation, and no media player is made.
    assert.equal(await email.getByTestId("personality-grid").locator("img[data-animation]").count(), 1);
    assert.equal(await page.locator("video").count(), 0);
    // An animation scrolled off the screen is let go (its poster stays): in a low window the card
    // scrolled to its end no longer shows its picture, which shows no animation then; scrolled
    // back, it plays again.
    const panel = page.getByTestId("context-card-email-open");
    const media = email.getByTestId("personality-media");
    await page.setViewportSize({ width: 1126, height: 480 });
    await panel.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    const out = await media.evaluate((m) => {
      const r = m.getBoundingClientRect();
      const p = m.closest("[data-testid=context-card-email-open]").getBoundingClientRect();
      return r.bottom <= p.top;
    });
    assert.ok(out, "the card's picture scrolled out of view");
    await until(async () => (await media.locator("img[data-animation]").count()) === 0, "the animation let go off the screen", 5000);
    assert.equal(await media.locator("img:not([data-animation])").count(), 1);
    await panel.evaluate((el) => el.scrollTo(0, 0));
    await media.locator("img[data-animation]").waitFor({ timeout: 5000 });
    await page.setViewportSize({ width: 1126, height: 768 });
    // The selected tile's ring is drawn whole: nothing around it clips it.
    await expectRingWhole(email.getByTestId("tile-casual"), "the selected tile's ring");
    await email.getByTestId("personality-grid").locator("..").screenshot({ path: join(shotDir, "strip-selected.png") });

    // An edit closed with Escape while the field has focus is saved.
    const mine = "Write like a pirate. <b>not bold</b>";
    await prompt.fill(mine);
    assert.ok(await prompt.evaluate((el) => el === document.activeElement));
    await page.keyboard.press("Escape");
    await email.waitFor({ state: "detached" });
    await settled("the prompt saved on close", (s) => s.categoryPromptSettings?.email?.customPrompts?.casual === mine);
    assert.equal(await emailCard.getAttribute("data-personality"), "casual");
    await shot(page, "grid-after-choice");

    // Reopened: the stored prompt shows with Reset, which brings the default back.
    await emailCard.click();
    await email.waitFor();
    assert.equal(await prompt.inputValue(), mine);
    await shot(page, "card-custom-prompt");
    await email.getByRole("button", { name: "Reset" }).click();
    await settled("the prompt reset", (s) => !("casual" in (s.categoryPromptSettings?.email?.customPrompts ?? {})));
    await until(async () => (await prompt.inputValue()) === defaults.email.casual, "the default prompt");
    assert.equal(await email.getByRole("button", { name: "Reset" }).count(), 0);

    // Leaving the field saves an edit; typing the default back and leaving resets instead.
    await prompt.fill(`${defaults.email.casual} Keep it short.`);
    await page.keyboard.press("Tab");
    await settled("the edit saved on blur", (s) => s.categoryPromptSettings?.email?.customPrompts?.casual?.endsWith("short."));
    await email.getByRole("button", { name: "Reset" }).waitFor();
    await prompt.fill(defaults.email.casual);
    await page.keyboard.press("Tab");
    await settled("the default typed back resets", (s) => !("casual" in (s.categoryPromptSettings?.email?.customPrompts ?? {})));
    await email.getByRole("button", { name: "Reset" }).waitFor({ state: "detached" });
    // A press outside the panel closes it.
    await page.mouse.click(5, 400);
    await email.waitFor({ state: "detached" });

    // Leaving the view and coming back shows the stored choice.
    await page.getByRole("button", { name: "Home" }).click();
    await page.getByRole("button", { name: "Personalize" }).click();
    await page.getByTestId("context-card-email").and(page.locator("[data-personality=casual]")).waitFor();
    assert.equal(await page.getByTestId("context-card-email").locator("img").first().getAttribute("src"),
      "/images/personalities/casual-poster.webp");

    // The global override: chosen in the dialog, shown in the banner, deactivated there.
    await page.getByRole("button", { name: "Add Context" }).click();
    const dialog = page.getByRole("dialog", { name: "Add Context" });
    await dialog.waitFor();
    await shot(page, "add-dialog");
    await dialog.getByRole("button", { name: /Set Global Override/ }).click();
    const overrideDialog = page.getByRole("dialog", { name: "Set Global Override" });
    await overrideDialog.getByText("Select a personality to override all contexts").waitFor();
    const setOverride = overrideDialog.getByRole("button", { name: "Set Override" });
    assert.equal(await setOverride.isDisabled(), true);
    const options = await overrideDialog.getByRole("group", { name: "Personality" }).getByRole("button").allInnerTexts();
    assert.deepEqual(options.map((o) => o.split("\n")[0]), ["Original", "Casual", "Excited", "Formal", "Custom"]);
    await overrideDialog.getByRole("button", { name: /^Formal/ }).click();
    await shot(page, "override-choice");
    await setOverride.click();
    await overrideDialog.waitFor({ state: "detached" });
    const banner = page.getByTestId("override-banner");
    await banner.getByText("Formal", { exact: true }).waitFor();
    await banner.getByText("Global Override").waitFor();
    assert.equal(settings().activePresetOverride, "formal");
    await banner.scrollIntoViewIfNeeded();
    await shot(page, "override-banner-light");
    await banner.getByRole("button", { name: "Deactivate" }).click();
    await banner.waitFor({ state: "detached" });
    await settled("the override removed", (s) => !s.activePresetOverride);

    // An application by name: not found, then found (another letter case) and added.
    await page.getByRole("button", { name: "Add Context" }).click();
    await dialog.getByRole("button", { name: /App-Specific Context/ }).click();
    const appDialog = page.getByRole("dialog", { name: "App-Specific Context" });
    const appName = appDialog.getByLabel("Application Name");
    const addApp = appDialog.getByRole("button", { name: "Add App Context" });
    assert.equal(await appDialog.getByRole("button", { name: "Search" }).isDisabled(), true);
    // The answer makes the dialog taller; its top and the name field stay where they are.
    const fieldAtStart = await settledBox(appName, "the name field");
    const dialogAtStart = await settledBox(appDialog, "the dialog");
    const expectFieldStays = async (what) => {
      const field = await settledBox(appName, "the name field");
      const box = await settledBox(appDialog, "the dialog");
      assert.ok(box.height > dialogAtStart.height + 20, `${what}: the dialog grew (${box.height} vs ${dialogAtStart.height})`);
      assert.ok(Math.abs(box.y - dialogAtStart.y) < 1, `${what}: the dialog's top stays (${box.y} vs ${dialogAtStart.y})`);
      assert.ok(Math.abs(field.y - fieldAtStart.y) < 1, `${what}: the name field stays (${field.y} vs ${fieldAtStart.y})`);
    };
    await appName.fill("  Nothing Here ");
    await appName.press("Enter");
    await appDialog.getByRole("alert").filter({ hasText: 'No app found matching "Nothing Here"' }).waitFor();
    assert.equal(await addApp.isDisabled(), true);
    await expectFieldStays("not found");
    await shot(page, "app-not-found");
    await appName.fill("scribble PAD");
    assert.equal(await appDialog.getByRole("alert").count(), 0, "typing clears the message");
    await appDialog.getByRole("button", { name: "Search" }).click();
    const foundApp = appDialog.getByTestId("found-app");
    await foundApp.getByText("Scribble Pad", { exact: true }).waitFor();
    await foundApp.getByText("org.example.ScribblePad").waitFor();
    assert.match(await foundApp.locator("img").getAttribute("src"), /^data:image\/png;base64,/);
    await expectFieldStays("found");
    await shot(page, "app-found");
    await addApp.click();
    await appDialog.waitFor({ state: "detached" });
    await settled("the application stored", (s) => "org.example.ScribblePad" in (s.appPresetAssignments ?? {}));
    await grid.getByTestId("card-title").filter({ hasText: "Scribble Pad" }).waitFor();
    const cells = grid.locator(":scope > *");
    assert.equal(await cells.nth((await cells.count()) - 2).getAttribute("data-testid"), "context-card-app:org.example.ScribblePad");

    // Its card: icon, name and identifier; choosing a personality shows the general defaults.
    const appCard = page.getByTestId("context-card-app:org.example.ScribblePad");
    await appCard.getByRole("button", { name: "Open card" }).click();
    const appPanel = page.getByRole("dialog", { name: "Scribble Pad" });
    await appPanel.getByText("Choose the tone for Scribble Pad").waitFor();
    const row = appPanel.getByTestId("app-row");
    await row.getByText("org.example.ScribblePad").waitFor();
    assert.match(await row.locator("img").getAttribute("src"), /^data:image\/png;base64,/);
    await appPanel.getByRole("button", { name: /^Formal:/ }).click();
    await settled("the application's personality", (s) =>
      s.categoryPromptSettings?.["app:org.example.ScribblePad"]?.selectedPersonality === "formal");
    assert.equal(await appPanel.getByRole("textbox", { name: "Prompt", exact: true }).inputValue(), defaults.general.formal);
    await shot(page, "app-card-light");
    await appPanel.getByRole("button", { name: "Remove App Context" }).click();
    await appPanel.waitFor({ state: "detached" });
    await appCard.waitFor({ state: "detached" });
    await settled("the application removed", (s) => !("org.example.ScribblePad" in (s.appPresetAssignments ?? {})));

    // A name from outside is text, never markup.
    await page.getByRole("button", { name: "Add Context" }).click();
    await dialog.getByRole("button", { name: /App-Specific Context/ }).click();
    await appName.fill("<b>bold</b> notes <img src=x onerror=window.__injected=1>");
    await appName.press("Enter");
    await foundApp.getByText("<b>Bold</b> Notes", { exact: false }).waitFor();
    assert.equal(await foundApp.locator("b").count(), 0);
    await addApp.click();
    await appDialog.waitFor({ state: "detached" });
    const boldTitle = grid.getByTestId("card-title").filter({ hasText: "<b>Bold</b> Notes" });
    await boldTitle.waitFor();
    assert.equal(await grid.locator("b").count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);

    // The application that is not installed is named after its identifier's last part.
    const gone = page.getByTestId("context-card-app:com.example.Gone");
    await gone.getByRole("button", { name: "Open card" }).click();
    const gonePanel = page.getByRole("dialog", { name: "Gone" });
    await gonePanel.getByTestId("app-row").getByText("com.example.Gone").waitFor();
    assert.equal(await gonePanel.getByTestId("app-row").locator("img").count(), 0);
    await page.keyboard.press("Escape");
    await gonePanel.waitFor({ state: "detached" });

    // Keyboard: every control of the view is reached by Tab and has a name; a card opens with
    // Enter, its tiles are chosen with Space, and Escape closes it.
    const controls = await page.getByTestId("personalize").evaluate((root) =>
      [...root.querySelectorAll("button, input, textarea, a[href]")].map((el, i) => {
        el.dataset.tabProbe = String(i);
        return el.outerHTML.slice(0, 100);
      }),
    );
    await page.getByRole("heading", { name: "Context Routing" }).click();
    const reached = new Set();
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press("Tab");
      const el = await page.evaluate(() => {
        const a = document.activeElement;
        if (!(a instanceof HTMLElement) || a.dataset.tabProbe === undefined) return null;
        return { probe: a.dataset.tabProbe, html: a.outerHTML.slice(0, 100), name: a.getAttribute("aria-label") || a.textContent.trim() };
      });
      if (!el) continue;
      assert.ok(el.name, `a control without a name: ${el.html}`);
      reached.add(Number(el.probe));
    }
    controls.forEach((c, i) => assert.ok(reached.has(i), `not reached by Tab: ${c}`));
    const snapshot = await page.getByTestId("personalize").ariaSnapshot();
    assert.equal((snapshot.match(/button "Open card"/g) ?? []).length, 7, snapshot);
    assert.match(snapshot, /button "Add Context"/);
    // Each "Open card" is described by its card's title.
    const described = await grid.getByRole("button", { name: "Open card" }).evaluateAll((buttons) =>
      buttons.map((b) => document.getElementById(b.getAttribute("aria-describedby"))?.textContent),
    );
    assert.deepEqual(described, ["Email", "Messaging", "Notes", "Coding", "General", "Gone", "<b>Bold</b> Notes <img src=x onerror=window.__injected=1>"]);

    const notes = page.getByTestId("context-card-notes").getByRole("button", { name: "Open card" });
    await notes.focus();
    await page.keyboard.press("Enter");
    const notesPanel = page.getByRole("dialog", { name: "Notes" });
    await notesPanel.waitFor();
    const panelSnapshot = await notesPanel.ariaSnapshot();
    for (const name of [
      'button "Close card"',
      'group "Personality"',
      'button "Original: Raw transcription, no formatting" [pressed]',
      'button "Excited: Energetic, enthusiastic, expressive"',
      'textbox "Prompt input disabled for original personality" [disabled]',
    ]) {
      assert.ok(panelSnapshot.includes(name), `${name} in\n${panelSnapshot}`);
    }
    let onExcited = false;
    for (let i = 0; i < 12 && !onExcited; i++) {
      await page.keyboard.press("Tab");
      onExcited = await page.evaluate(() => document.activeElement?.getAttribute("aria-label")?.startsWith("Excited"));
    }
    assert.ok(onExcited, "the Excited tile is reached by Tab");
    // The keyboard's ring, with its offset, is drawn whole too.
    await expectRingWhole(notesPanel.getByTestId("tile-excited"), "the focused tile's ring");
    await notesPanel.getByTestId("personality-grid").locator("..").screenshot({ path: join(shotDir, "strip-focused.png") });
    await page.keyboard.press("Space");
    await settled("excited by keyboard", (s) => s.categoryPromptSettings?.notes?.selectedPersonality === "excited");
    await notesPanel.getByRole("textbox", { name: "Prompt", exact: true }).waitFor();
    await shot(page, "card-excited-light");

    // Dark.
    await page.emulateMedia({ reducedMotion: "reduce", colorScheme: "dark" });
    await until(() => page.evaluate(() => document.documentElement.classList.contains("dark")), "the dark theme");
    await shot(page, "card-excited-dark");
    await page.keyboard.press("Escape");
    await notesPanel.waitFor({ state: "detached" });
    await shot(page, "grid-dark");
    await page.getByRole("button", { name: "Add Context" }).click();
    await dialog.getByRole("button", { name: /Set Global Override/ }).click();
    await overrideDialog.getByRole("button", { name: /^Casual/ }).click();
    await shot(page, "override-choice-dark");
    await setOverride.click();
    await banner.getByText("Casual", { exact: true }).waitFor();
    await banner.scrollIntoViewIfNeeded();
    await shot(page, "override-banner-dark");

    // Each animation was downloaded once for the whole page.
    for (const p of PERSONALITIES) {
      assert.equal(animationRequests.filter((r) => r === `/images/personalities/${p}.webp`).length, 1, animationRequests.join("\n"));
    }
    assert.deepEqual(problems, []);

    // Where an animation does not load, the poster stays and nothing broken is drawn over it.
    {
      const other = await newPage(browser);
      await other.context.route(/\/personalities\/[a-z]+\.webp$/, (route) => route.fulfill({ status: 404, body: "" }));
      await other.page.goto(url);
      await other.page.getByRole("button", { name: "Personalize" }).click();
      await other.page.getByTestId("context-card-email").click();
      const media = other.page.getByRole("dialog", { name: "Email" }).getByTestId("personality-media");
      const animation = media.locator("img[data-animation]");
      await until(() => animation.evaluate((i) => i.complete && getComputedStyle(i).visibility === "hidden"), "the failed animation hidden");
      await until(() => media.locator("img:not([data-animation])").evaluate((i) => i.naturalWidth > 0), "the poster");
      assert.deepEqual(other.problems, []);
      await other.context.close();
    }
    console.log("personalize test passed");
  });
}

runTest(main);
