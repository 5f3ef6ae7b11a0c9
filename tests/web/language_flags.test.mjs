// The language flags in Debian's Chromium against velto-web-harness (the real App and stores in
// a fresh HOME, first run done): each flag is a picture served with the interface, the picture
// of its language's region byte for byte as the flag set ships it, loaded and drawn in colour;
// no flag is left to an emoji font (a desktop without one draws two empty boxes). Checked in the
// Settings badges, every one of the 71 languages of the dialog, and its list of chosen
// languages, where a stored name the list does not know shows a globe.
//   node language_flags.test.mjs HARNESS_EXE FRONTEND_STAGE_DIR
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, newPage, screenshots, settledBox, until } from "./browser.mjs";
import { onboard, runTest, startHarness, withHarness } from "./harness_client.mjs";

const [harnessExe, stageDir] = process.argv.slice(2);

// Regional-indicator symbols: what a flag emoji is made of.
const FLAG_EMOJI = /[\u{1F1E6}-\u{1F1FF}]/u;

// The region of each language, read from the interface's own list.
function regions() {
  const text = readFileSync(join(stageDir, "lib", "languages.ts"), "utf8");
  return Object.fromEntries([...text.matchAll(/name: "([^"]+)", region: "([A-Z]{2})"/g)].map((m) => [m[1], m[2]]));
}

// The flag set's own picture of a region: the reference a served flag is compared with.
const reference = (region) =>
  readFileSync(join(stageDir, "node_modules", "flag-icons", "flags", "4x3", `${region.toLowerCase()}.svg`));

// What the flag pictures inside `scope` are: address, loaded, drawn size, and how much of the
// picture, drawn into a canvas, is coloured (an outlined box or a grey glyph has none).
function flagsIn(scope) {
  return scope.locator("img[data-flag]").evaluateAll((imgs) =>
    imgs.map((img) => {
      const canvas = document.createElement("canvas");
      canvas.width = 40;
      canvas.height = 30;
      const ctx = canvas.getContext("2d");
      let coloured = 0;
      if (img.complete && img.naturalWidth > 0) {
        ctx.drawImage(img, 0, 0, 40, 30);
        const px = ctx.getImageData(0, 0, 40, 30).data;
        for (let i = 0; i < px.length; i += 4) {
          const max = Math.max(px[i], px[i + 1], px[i + 2]);
          const min = Math.min(px[i], px[i + 1], px[i + 2]);
          if (px[i + 3] > 200 && max - min >= 60) coloured += 1;
        }
      }
      const box = img.getBoundingClientRect();
      const owner = img.closest("[data-language]")?.getAttribute("data-language") ?? img.parentElement.textContent.trim();
      return {
        owner,
        src: img.getAttribute("src"),
        loaded: img.complete && img.naturalWidth > 0,
        width: box.width,
        height: box.height,
        coloured: coloured / 1200,
      };
    }),
  );
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), "velto-flags-"));
  // Two languages of the list and a name an older settings file may hold that the list lacks.
  onboard(home, { modelSelectionMode: "manual", languages: ["English", "Chinese (Traditional)", "Klingon"] });
  const regionOf = regions();
  assert.equal(Object.keys(regionOf).length, 71, "the language list as read from languages.ts");

  const harness = startHarness(harnessExe, home);
  let browser;
  await withHarness({ harness, home, close: () => browser?.close() }, async () => {
    const url = await harness.url;
    const shot = screenshots("language-flags");
    browser = await launchBrowser(stageDir);
    const { page, problems } = await newPage(browser);
    page.on("console", (m) => {
      if (m.type() === "error") problems.push(`console: ${m.text()}`);
    });
    const failed = [];
    page.on("requestfailed", (r) => failed.push(r.url()));
    page.on("response", (r) => {
      if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`);
    });
    await page.emulateMedia({ reducedMotion: "reduce", colorScheme: "light" });
    await page.goto(url);
    await page.getByTestId("main-layout").waitFor({ timeout: 60000 });
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const saved = page.getByTestId("saved-languages");
    await saved.getByText("Klingon").waitFor();
    await saved.scrollIntoViewIfNeeded();

    // Fetches a flag's address from the page and checks it is the reference picture of `region`.
    const expectFlag = async (flag, region) => {
      assert.ok(flag.loaded, `${flag.owner}: flag not loaded (${flag.src})`);
      assert.ok(flag.coloured > 0.05, `${flag.owner}: flag not drawn in colour (${flag.coloured})`);
      assert.ok(Math.abs(flag.width / flag.height - 4 / 3) < 0.1 && flag.height >= 10, `${flag.owner}: ${flag.width}x${flag.height}`);
      const served = await page.evaluate(async (src) => {
        const res = await fetch(src);
        return { status: res.status, type: res.headers.get("content-type"), bytes: [...new Uint8Array(await res.arrayBuffer())] };
      }, flag.src);
      assert.equal(served.status, 200, flag.src);
      assert.equal(served.type, "image/svg+xml", flag.src);
      assert.ok(Buffer.from(served.bytes).equals(reference(region)), `${flag.owner}: ${flag.src} is not the flag of ${region}`);
    };

    // The Settings badges: a flag for each known language, none for the unknown name.
    const badges = await flagsIn(saved);
    assert.deepEqual(badges.map((b) => b.owner), ["English", "Chinese (Traditional)"]);
    for (const b of badges) await expectFlag(b, regionOf[b.owner]);
    assert.doesNotMatch(await saved.innerText(), FLAG_EMOJI);
    await shot(page, "settings-badges");

    // The dialog: all 71 languages with their own flags, then the chosen ones beside them.
    await page.getByRole("button", { name: "Manage Languages" }).click();
    const dialog = page.getByRole("dialog", { name: "Select Languages" });
    await dialog.waitFor();
    const grid = dialog.getByTestId("language-grid");
    await grid.locator("[data-language]").first().waitFor();
    await page.waitForFunction(() =>
      [...document.querySelectorAll("[data-testid=language-grid] img[data-flag]")].every((i) => i.complete),
    );
    const flags = await flagsIn(grid);
    assert.deepEqual(flags.map((f) => f.owner), Object.keys(regionOf));
    for (const f of flags) await expectFlag(f, regionOf[f.owner]);
    // Languages of one region share its picture; the others differ.
    assert.equal(flags.find((f) => f.owner === "Catalan").src, flags.find((f) => f.owner === "Spanish").src);
    assert.equal(new Set(flags.map((f) => f.src)).size, new Set(Object.values(regionOf)).size);
    assert.doesNotMatch(await grid.innerText(), FLAG_EMOJI);
    const chosen = dialog.getByTestId("pending-languages");
    const chosenFlags = await flagsIn(chosen);
    assert.deepEqual(chosenFlags.map((f) => f.owner), ["English", "Chinese (Traditional)"]);
    for (const f of chosenFlags) await expectFlag(f, regionOf[f.owner]);
    assert.equal(await chosen.locator("li").filter({ hasText: "Klingon" }).locator("svg[data-flag=none]").count(), 1);
    assert.doesNotMatch(await chosen.innerText(), /[\u{1F1E6}-\u{1F1FF}\u{1F310}]/u);
    await shot(page, "dialog");

    // A search changes the dialog's height; its top and the search field stay where they are
    // (under the pointer), whether the list narrows, empties or comes back whole.
    const search = dialog.getByPlaceholder("Search languages...");
    const atOpen = { dialog: await settledBox(dialog, "the dialog"), search: await settledBox(search, "the search field") };
    for (const text of ["ch", "zzz", ""]) {
      await search.fill(text);
      if (text === "zzz") await dialog.getByText('No languages found matching "zzz"').waitFor();
      else await until(async () => (await grid.locator("[data-language]").count()) === (text ? 5 : 71), `the list for "${text}"`);
      const now = { dialog: await settledBox(dialog, "the dialog"), search: await settledBox(search, "the search field") };
      if (text === "zzz") {
        assert.ok(now.dialog.height < atOpen.dialog.height - 100, `the dialog is shorter without matches (${now.dialog.height} vs ${atOpen.dialog.height})`);
        await shot(page, "dialog-no-match");
      }
      assert.ok(Math.abs(now.dialog.y - atOpen.dialog.y) < 1, `the dialog's top stays for "${text}": ${now.dialog.y} vs ${atOpen.dialog.y}`);
      assert.ok(Math.abs(now.search.y - atOpen.search.y) < 1 && Math.abs(now.search.x - atOpen.search.x) < 1,
        `the search field stays for "${text}": ${JSON.stringify(now.search)} vs ${JSON.stringify(atOpen.search)}`);
    }
    await page.emulateMedia({ colorScheme: "dark" });
    await until(() => page.evaluate(() => document.documentElement.classList.contains("dark")), "the dark theme");
    await shot(page, "dialog-dark");

    assert.deepEqual(failed, [], "every request the page made was answered");
    assert.deepEqual(problems, []);
    console.log("language flags test passed");
  });
}

runTest(main);
