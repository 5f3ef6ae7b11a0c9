// The update offer in Debian's Chromium against velto-web-harness, whose real self-update reads
// a release manifest from a loopback server: no offer while the manifest names an older
// version; the hourly check finds a newer one and the sidebar offers it; the dialog starts the
// install, follows its progress (the archive trickles in) and cannot be closed meanwhile; the
// archive's signature does not verify, so the dialog shows "Update Failed" with the core's
// error, from which "Try Again" works. This build names no product site, so no control offers
// one ("Download Manually", the changelog links). Also the Settings view without the language
// model: "Auto-Polish" is disabled with its note.
//   node update.test.mjs HARNESS_EXE FRONTEND_STAGE_DIR
import assert from "node:assert/strict";
import { generateKeyPairSync } from "node:crypto";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, newPage, screenshots } from "./browser.mjs";
import { bridge, onboard, runTest, startHarness, withHarness } from "./harness_client.mjs";
import { consoleErrors, tabWalk } from "./keyboard_walk.mjs";

const [harnessExe, stageDir] = process.argv.slice(2);

const ARCHIVE_BYTES = 400_000;

// The release server: the manifest names `release.version`; the archive is sent in 20 pieces,
// and while `release.hold` is set it stops halfway until it is cleared.
async function startReleaseServer() {
  const release = { version: "0.0.1", hold: true };
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    const base = `http://127.0.0.1:${server.address().port}`;
    if (req.url.startsWith("/latest.json")) {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(
        JSON.stringify({
          version: release.version,
          url: `${base}/velto-${release.version}.tar.gz`,
          pub_date: "2026-12-01T00:00:00Z",
          platforms: {
            "linux-x64": {
              url: `${base}/velto-${release.version}.tar.gz`,
              // A signature of other bytes: the archive never verifies.
              signature: Buffer.alloc(64, 7).toString("base64"),
            },
          },
        }),
      );
      return;
    }
    if (req.url.endsWith(".tar.gz")) {
      res.writeHead(200, { "Content-Type": "application/gzip", "Content-Length": ARCHIVE_BYTES });
      if (req.method === "HEAD") return res.end();
      let sent = 0;
      const piece = ARCHIVE_BYTES / 20;
      const next = () => {
        if (res.destroyed) return;
        if (release.hold && sent >= ARCHIVE_BYTES / 2) return void setTimeout(next, 50);
        res.write(Buffer.alloc(piece, 1));
        sent += piece;
        if (sent >= ARCHIVE_BYTES) res.end();
        else setTimeout(next, 20);
      };
      next();
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, release, requests, base: `http://127.0.0.1:${server.address().port}` };
}

// The base64 of a fresh Ed25519 public key (its raw 32 bytes).
function publicKey() {
  const { publicKey: key } = generateKeyPairSync("ed25519");
  return key.export({ format: "der", type: "spki" }).subarray(-32).toString("base64");
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), "velto-offer-test-"));
  onboard(home);
  // The installed app directory the update would replace.
  const appDir = join(home, "opt", "velto");
  mkdirSync(join(appDir, "bin"), { recursive: true });
  writeFileSync(join(appDir, "velto-app-dir"), "0.0.17\n");
  writeFileSync(join(appDir, "bin", "velto"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  const releases = await startReleaseServer();
  const harness = startHarness(harnessExe, home, [
    "--update-manifest",
    `${releases.base}/latest.json`,
    "--update-key",
    publicKey(),
    "--update-app",
    appDir,
  ]);
  let browser;
  const close = async () => {
    await browser?.close();
    releases.server.close();
  };
  await withHarness({ harness, home, close }, async () => {
    const url = await harness.url;
    const shot = screenshots("update");
    browser = await launchBrowser(stageDir);
    const { context, page, problems } = await newPage(browser);
    const errors = consoleErrors(page);
    await page.emulateMedia({ reducedMotion: "reduce", colorScheme: "light" });
    await page.clock.install();
    // No page outside the harness is opened.
    const opened = [];
    context.on("page", (p) => opened.push(p.url()));

    // The model choice is made (the first run makes it), so the main window offers no model
    // over the views.
    assert.deepEqual(await bridge(url)("SetModelSelectionMode", ["manual"]), { result: null });
    // The manifest names an older version: nothing is offered.
    await page.goto(url);
    await page.getByTestId("main-layout").waitFor({ timeout: 60000 }).catch(async (e) => {
      console.error(harness.stderr(), await page.content(), errors, problems);
      throw e;
    });
    await waitForRequest(releases.requests, /^GET \/latest\.json\?t=/);
    await page.waitForTimeout(500);
    assert.equal(await page.getByTestId("update-item").count(), 0);

    // The Settings view without the language model: polishing cannot be switched on.
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const polish = page.getByRole("switch", { name: "Auto-Polish" });
    await page.getByTestId("polish-note").filter({ hasText: "Download the AI Polish model below to enable this feature." }).waitFor();
    assert.equal(await polish.isDisabled(), true);

    // A newer release: the hourly check finds it.
    releases.release.version = "99.0.0";
    const before = releases.requests.length;
    await page.clock.fastForward(3_600_000);
    await waitForRequest(releases.requests.slice(before), /^GET \/latest\.json/, () => releases.requests.slice(before));
    const item = page.getByTestId("update-item");
    await item.waitFor();
    assert.equal(await item.getAttribute("aria-label"), "Update Available");
    await item.hover();
    await page.getByRole("tooltip", { name: "Update to 99.0.0" }).waitFor();
    assert.equal(await item.locator("svg[data-sparkle]").count(), 5, "five sparkles");
    await page.emulateMedia({ reducedMotion: "no-preference" });
    await shot(page, "sidebar-offer");
    await page.emulateMedia({ reducedMotion: "reduce" });

    // The offer: Cancel closes it.
    await item.click();
    const offer = page.getByRole("dialog", { name: "Update Available" });
    await offer.getByRole("heading", { name: "Version 99.0.0 is available" }).waitFor();
    await offer
      .getByText("A new version of Velto is available. Update now to get the latest features and improvements.", { exact: true })
      .waitFor();
    await shot(page, "offer");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "offer-dark");
    await page.emulateMedia({ colorScheme: "light" });
    const inDialog = await tabWalk(page, 10);
    // The focus stays in the dialog and reaches each of its controls.
    assert.deepEqual(
      inDialog.map((w) => w.name).sort(),
      ["Cancel", "Close", "Update Now"],
      "the dialog's controls by keyboard",
    );
    assert.equal(await offer.getByRole("button", { name: /changelog/i }).count(), 0, "no changelog without a site");
    await offer.getByRole("button", { name: "Cancel" }).click();
    await offer.waitFor({ state: "detached" });

    // The install: progress while the archive comes in (held halfway); the dialog stays open.
    await item.click();
    await offer.getByRole("button", { name: "Update Now" }).click();
    const updating = page.getByRole("dialog", { name: "Updating Velto" });
    await updating.getByRole("heading", { name: "Updating to version 99.0.0..." }).waitFor();
    assert.equal(await updating.getByRole("button", { name: "Close" }).count(), 0);
    await item.filter({ hasText: "Updating..." }).waitFor();
    const percent = updating.getByTestId("update-percent");
    let seen = null;
    for (let i = 0; i < 200 && !seen; i++) {
      await page.clock.runFor(500);
      await page.waitForTimeout(20);
      const text = (await percent.count()) ? await percent.innerText() : "";
      const status = (await updating.count()) ? await updating.getByTestId("update-status").innerText() : "";
      const n = /^\d+%$/.test(text) ? parseInt(text, 10) : 0;
      if (n >= 40 && n <= 50 && status === "Downloading update...") seen = { text, status };
    }
    assert.ok(
      seen,
      `a download in progress was shown: ${await page.getByTestId("update-dialog").allInnerTexts()} ${releases.requests}`,
    );
    assert.equal(await updating.getByRole("button", { name: /changelog/i }).count(), 0, "no changelog without a site");
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    assert.equal(await updating.count(), 1, "the dialog cannot be closed while updating");
    await shot(page, "progress");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "progress-dark");
    await page.emulateMedia({ colorScheme: "light" });

    // The archive does not verify: "Update Failed" with the core's error.
    releases.release.hold = false;
    const failed = page.getByRole("dialog", { name: "Update Failed" });
    for (let i = 0; i < 200 && (await failed.count()) === 0; i++) {
      await page.clock.runFor(500);
      await page.waitForTimeout(20);
    }
    await failed.getByRole("heading", { name: "Update failed" }).waitFor();
    assert.match(await failed.getByTestId("update-error").innerText(), /^update verification failed: /);
    await item.filter({ hasText: "Update Available" }).waitFor();
    await shot(page, "failed");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "failed-dark");
    await page.emulateMedia({ colorScheme: "light" });

    // No site to download from by hand; "Try Again" installs again and fails the same way.
    assert.deepEqual(
      (await failed.getByRole("button").allInnerTexts()).map((t) => t.trim()).filter(Boolean),
      ["Try Again"],
    );
    const downloads = releases.requests.filter((r) => r.includes(".tar.gz")).length;
    await failed.getByRole("button", { name: "Try Again" }).click();
    for (let i = 0; i < 200 && releases.requests.filter((r) => r.includes(".tar.gz")).length === downloads; i++) {
      await page.clock.runFor(500);
      await page.waitForTimeout(20);
    }
    for (let i = 0; i < 200 && (await failed.count()) === 0; i++) {
      await page.clock.runFor(500);
      await page.waitForTimeout(20);
    }
    await failed.getByTestId("update-error").waitFor();
    assert.ok(releases.requests.filter((r) => r.includes(".tar.gz")).length > downloads, "a second download");
    // A failed update can be closed again; the error goes with it.
    await page.keyboard.press("Escape");
    await failed.waitFor({ state: "detached" });
    await item.click();
    await offer.waitFor();
    await offer.getByRole("button", { name: "Close" }).click();
    await offer.waitFor({ state: "detached" });
    assert.deepEqual(opened, []);

    assert.deepEqual(problems, []);
    const unexpected = errors.filter((e) => !/^Update error:/.test(e));
    assert.deepEqual(unexpected, [], "no unexpected console errors");
    console.log("update test passed");
  });
}

// Waits until a request matching `pattern` is among `list()` (default: the given list).
async function waitForRequest(requests, pattern, list = () => requests) {
  const deadline = Date.now() + 20000;
  while (!list().some((r) => pattern.test(r))) {
    if (Date.now() > deadline) throw new Error(`no request ${pattern}: ${JSON.stringify(list())}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

runTest(main);
