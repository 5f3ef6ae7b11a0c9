// Browser test of the web interface against velto-web-harness, with Debian's Chromium driven
// by playwright-core.
//   node harness.test.mjs HARNESS_EXE FRONTEND_STAGE_DIR
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { id, post, runTest, startHarness, stopHarness } from "./harness_client.mjs";

const [harnessExe, stageDir] = process.argv.slice(2);
const require = createRequire(join(stageDir, "package.json"));
const { chromium } = require("playwright-core");

// A 16 kHz mono 16-bit WAV of a quiet tone.
function writeWav(path, seconds) {
  const n = 16000 * seconds;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write("RIFF", 0);
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write("WAVEfmt ", 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(16000, 24);
  buf.writeUInt32LE(32000, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write("data", 36);
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(3000 * Math.sin((2 * Math.PI * 440 * i) / 16000)), 44 + i * 2);
  writeFileSync(path, buf);
}

function exitCode(args) {
  return new Promise((resolve) => {
    const child = spawn(harnessExe, args, { stdio: "ignore" });
    child.on("exit", (code) => resolve(code));
  });
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), "velto-web-"));
  // Bad options are refused before anything starts.
  assert.equal(await exitCode(["--audio", join(home, "missing.wav")]), 2);
  assert.equal(await exitCode(["--port", "http"]), 2);
  assert.equal(await exitCode(["--bogus", "1"]), 2);
  const wav = join(home, "speech.wav");
  writeWav(wav, 1);
  const harness = startHarness(harnessExe, home, ["--audio", wav]);
  let browser;
  try {
    const url = await harness.url;
    const base = new URL(url).origin;
    const token = new URL(url).searchParams.get("token");

    // The bridge's protections.
    const version = { id: id("GetAppVersion"), args: [] };
    assert.equal((await post(base, version, {})).status, 403, "a call without the token is refused");
    assert.equal((await post(base, version, { "X-Velto-Token": "wrong" })).status, 403);
    assert.equal(
      (await post(base, version, { "X-Velto-Token": token, Origin: "http://evil.example" })).status,
      403,
      "a foreign origin is refused",
    );
    const ok = await post(base, version, { "X-Velto-Token": token });
    assert.deepEqual(ok, { status: 200, body: { result: "0.0.17" } });
    const refused = await post(base, { id: id("SetApp"), args: [null] }, { "X-Velto-Token": token });
    assert.deepEqual(refused.body, { error: "SetApp: not callable from pages" });
    const events = await fetch(`${base}/__bridge/events?token=wrong`);
    assert.equal(events.status, 403);

    browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        "--no-proxy-server",
      ],
    });
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(url);
    // The page called GetAppVersion through the loopback bridge.
    await page.getByTestId("version").filter({ hasText: "Version 0.0.17" }).waitFor({ timeout: 60000 });

    // An event emitted by the core reaches the page.
    const shown = page.getByTestId("last-event").filter({ hasText: "override:changed" });
    for (let i = 0; i < 120 && !(await shown.count()); i++) {
      await post(base, { id: id("EmitOverrideChanged"), args: ["casual"] }, { "X-Velto-Token": token });
      await page.waitForTimeout(250);
    }
    assert.equal(await shown.count(), 1, "the page did not receive the event");

    // The overlay page loads too.
    const overlay = await browser.newPage();
    const res = await overlay.goto(`${base}/overlay/`);
    assert.equal(res.status(), 200);
    assert.equal(await overlay.title(), "velto - Overlay");
    assert.deepEqual(errors, []);
    console.log("web harness test passed");
  } finally {
    if (browser) await browser.close();
    await stopHarness(harness);
    rmSync(home, { recursive: true, force: true });
  }
  assert.equal(harness.child.exitCode, 0, `harness exit status: ${harness.stderr()}`);
}

runTest(main);
