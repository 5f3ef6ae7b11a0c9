// The window's own chrome where the page leaves it little room, in Debian's Chromium against
// velto-web-harness (the real App and stores), the page talking to the harness as it does in
// Velto's window so that its requests to the window are seen:
// - the sidebar collapsed to its 3rem icon rail (Ctrl+B) holds the three window buttons and the
//   logo whole, at scale 1 and 2: each button round, inside the rail, with nothing over it and
//   answering a click; the logo square and beside no button;
// - at the window's smallest size an open personality card leaves the window's bar uncovered:
//   the card begins below it, the window buttons are on top and answer, and the card stays open.
//   node window_chrome.test.mjs HARNESS_EXE FRONTEND_STAGE_DIR
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { control, emulateWindow, launchBrowser, newPage, screenshots, until, windowRequests } from "./browser.mjs";
import { onboard, runTest, startHarness, withHarness } from "./harness_client.mjs";

const [harnessExe, stageDir] = process.argv.slice(2);

const BUTTONS = [
  ["Close", "hide"],
  ["Minimize", "minimise"],
  ["Maximize", "toggleMaximise"],
];

// The window buttons of `controls` (a locator of one row of them): each drawn where nothing else
// is drawn over its middle, and a click there asks the window for its action. Answers their boxes.
async function expectButtonsAnswer(page, controls, what) {
  const boxes = [];
  for (const [name, action] of BUTTONS) {
    const box = await controls.locator(`button[aria-label="${name}"]`).boundingBox();
    assert.ok(box, `${what}: no ${name} button`);
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    const top = await page.evaluate(
      ([px, py]) => {
        const el = document.elementFromPoint(px, py);
        return el?.closest("button")?.getAttribute("aria-label") ?? el?.outerHTML.slice(0, 120) ?? "nothing";
      },
      [x, y],
    );
    assert.equal(top, name, `${what}: what is drawn over the middle of ${name} (${JSON.stringify(box)})`);
    const before = (await windowRequests(page)).length;
    await page.mouse.click(x, y);
    assert.deepEqual((await windowRequests(page)).slice(before), [{ window: action }], `${what}: ${name} answers`);
    boxes.push({ name, ...box });
  }
  return boxes;
}

const inside = (box, outer) =>
  box.x >= outer.x - 0.5 &&
  box.y >= outer.y - 0.5 &&
  box.x + box.width <= outer.x + outer.width + 0.5 &&
  box.y + box.height <= outer.y + outer.height + 0.5;
const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// A user's main window after the first run, in a window of `size` (default: the size Velto
// creates it with; "smallest": its minimum) on a desktop of `scale`: `body(page)` runs on it, and
// nothing on the page may fail.
async function withMainWindow(browser, { size, scale = 1 }, body) {
  const home = mkdtempSync(join(tmpdir(), "velto-window-chrome-"));
  onboard(home, { modelSelectionMode: "manual" });
  const harness = startHarness(harnessExe, home);
  let context;
  await withHarness({ harness, home, close: () => context?.close() }, async () => {
    const url = await harness.url;
    const options = (await control(url)({ query: "mainWindow" })).body;
    const viewport =
      size === "smallest" ? { width: options.minWidth, height: options.minHeight } : { width: options.width, height: options.height };
    const opened = await newPage(browser, viewport, { scale });
    context = opened.context;
    const { page, problems } = opened;
    await emulateWindow(page);
    await page.goto(url);
    await page.getByTestId("main-layout").waitFor({ timeout: 60000 });
    await body(page);
    assert.deepEqual(problems, []);
  });
}

// The sidebar's icon rail at the window's default size, on a desktop of `scale`.
async function collapsedRail(browser, scale, shot) {
  await withMainWindow(browser, { scale }, async (page) => {
    const sidebar = page.getByTestId("sidebar");
    await page.keyboard.press("Control+b");
    await until(async () => Math.round((await sidebar.boundingBox()).width) === 48, "the 3rem icon rail");
    await page.waitForTimeout(300);
    await shot(page, `collapsed-scale-${scale}`);
    const rail = await sidebar.boundingBox();
    const what = `the icon rail at scale ${scale}`;
    const buttons = await expectButtonsAnswer(page, sidebar.getByTestId("window-controls"), what);
    for (const b of buttons) {
      assert.ok(Math.abs(b.width - 12) < 0.5 && Math.abs(b.height - 12) < 0.5, `${what}: ${b.name} is ${b.width}x${b.height}`);
      assert.ok(inside(b, rail), `${what}: ${b.name} ${JSON.stringify(b)} outside the rail ${JSON.stringify(rail)}`);
    }
    const logo = await sidebar.locator('img[src="/images/logo.png"]').boundingBox();
    assert.ok(Math.abs(logo.width - logo.height) < 0.5, `${what}: the logo is ${logo.width}x${logo.height}, not square`);
    assert.ok(logo.width >= 24, `${what}: the logo is ${logo.width} px wide`);
    assert.ok(inside(logo, rail), `${what}: the logo ${JSON.stringify(logo)} outside the rail`);
    for (const b of buttons) assert.ok(!overlaps(logo, b), `${what}: the logo under ${b.name}`);
    // The menu's icons are still in the rail, below the header.
    const home = await sidebar.getByRole("button", { name: "Home", exact: true }).boundingBox();
    assert.ok(inside(home, rail) && home.y >= logo.y + logo.height, `${what}: Home ${JSON.stringify(home)}`);
    // Expanded again, the header is as before: the buttons in a row above the logo and the name.
    await page.keyboard.press("Control+b");
    await until(async () => Math.round((await sidebar.boundingBox()).width) === 192, "the expanded sidebar");
    const row = await Promise.all(BUTTONS.map(([name]) => sidebar.locator(`button[aria-label="${name}"]`).boundingBox()));
    assert.ok(row.every((b) => Math.abs(b.y - row[0].y) < 0.5), `the expanded buttons in a row: ${JSON.stringify(row)}`);
    await sidebar.getByText("Velto", { exact: true }).waitFor();
  });
}

// At the window's smallest size (as Velto creates the window), the Email card opened from the
// Personalize view.
async function smallestCard(browser, shot) {
  await withMainWindow(browser, { size: "smallest" }, async (page) => {
    await page.getByRole("button", { name: "Open sidebar" }).click();
    const sheet = page.getByRole("dialog", { name: "Sidebar" });
    await sheet.getByRole("button", { name: "Personalize", exact: true }).click();
    await sheet.waitFor({ state: "detached" });
    await page.getByTestId("context-card-email").click();
    const card = page.getByTestId("context-card-email-open");
    await card.waitFor();
    await page.waitForTimeout(300);
    await shot(page, "smallest-card-open");
    const bar = await page.getByTestId("window-bar").boundingBox();
    const panel = await card.boundingBox();
    assert.ok(panel.y >= bar.y + bar.height - 0.5, `the card ${JSON.stringify(panel)} covers the window's bar ${JSON.stringify(bar)}`);
    await expectButtonsAnswer(page, page.getByTestId("window-bar").getByTestId("window-controls"), "the open card");
    // The window's buttons leave the card open.
    assert.equal(await card.count(), 1, "the card closed on a window button");
    await page.keyboard.press("Escape");
    await card.waitFor({ state: "detached" });
  });
}

async function main() {
  const shot = screenshots("window-chrome");
  const browser = await launchBrowser(stageDir);
  try {
    for (const scale of [1, 2]) await collapsedRail(browser, scale, shot);
    await smallestCard(browser, shot);
  } finally {
    await browser.close();
  }
  console.log("window chrome test passed");
}

runTest(main);
