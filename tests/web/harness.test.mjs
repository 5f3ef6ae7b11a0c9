// Browser test of the web interface against velto-web-harness, with Debian's Chromium driven
// by playwright-core.
//   node harness.test.mjs HARNESS_EXE FRONTEND_STAGE_DIR
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { get as httpGet } from "node:http";
import { connect } from "node:net";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "./browser.mjs";
import { id, post, runTest, startHarness, withHarness, writeToneWav } from "./harness_client.mjs";

const [harnessExe, stageDir] = process.argv.slice(2);

function exitCode(args) {
  return new Promise((resolve) => {
    const child = spawn(harnessExe, args, { stdio: "ignore" });
    child.on("exit", (code) => resolve(code));
  });
}

async function postRaw(base, text, token) {
  const res = await fetch(`${base}/__bridge/call`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Velto-Token": token },
    body: text,
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}

// A call within `ms` or a failure: a liveness bound, not a measurement (bench_harness measures).
async function answersWithin(base, token, ms, what) {
  const call = post(base, { id: id("GetAppVersion"), args: [] }, { "X-Velto-Token": token });
  const late = new Promise((_, reject) => setTimeout(() => reject(new Error(`no answer ${what}`)), ms).unref());
  assert.deepEqual(await Promise.race([call, late]), { status: 200, body: { result: "0.0.17" } }, what);
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), "velto-web-"));
  // Bad options are refused before anything starts.
  assert.equal(await exitCode(["--audio", join(home, "missing.wav")]), 2);
  assert.equal(await exitCode(["--port", "http"]), 2);
  assert.equal(await exitCode(["--bogus", "1"]), 2);
  const wav = join(home, "speech.wav");
  writeToneWav(wav, 1);
  const harness = startHarness(harnessExe, home, ["--audio", wav]);
  let browser;
  await withHarness({ harness, home, close: () => browser?.close() }, async () => {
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

    // Page input over the limits is rejected before anything runs; the next call is answered.
    const versionId = id("GetAppVersion");
    const deep = (n) => "[".repeat(n) + "]".repeat(n);
    const tooDeep = "JSON nests deeper than 64 levels";
    for (const [what, text] of [
      ["100,000 nested arrays", `{"id": ${versionId}, "args": [${deep(100000)}]}`],
      ["100,000 nested objects", `{"id": ${versionId}, "args": [${'{"a":'.repeat(100000)}1${"}".repeat(100000)}]}`],
      ["deep inside a settings record", `{"id": ${id("UpdateSettings")}, "args": [{"customWords": ${deep(64)}}]}`],
    ]) {
      assert.deepEqual(await postRaw(base, text, token), { status: 400, body: { error: tooDeep } }, what);
    }
    const limit = 8 * 1024 * 1024;
    const sized = (n) => {
      const head = `{"id": ${versionId}, "args": ["`;
      const tail = '"]}';
      return head + "a".repeat(n - head.length - tail.length) + tail;
    };
    // Just under the size limit the call reaches the operation (which wants no arguments).
    assert.deepEqual(await postRaw(base, sized(limit), token), {
      status: 200,
      body: { error: "GetAppVersion: expected 0 argument(s), got 1" },
    });
    assert.deepEqual(await postRaw(base, sized(limit + 1), token), {
      status: 413,
      body: { error: `call body larger than ${limit} bytes` },
    });
    await answersWithin(base, token, 10000, "after the rejected calls");

    // Open pages and stalled clients never starve the calls.
    const streams = [];
    for (let i = 0; i < 50; i++) {
      streams.push(
        await new Promise((resolve, reject) => {
          const req = httpGet(`${base}/__bridge/events?token=${token}`, (res) => {
            assert.equal(res.statusCode, 200);
            resolve(req);
          });
          req.on("error", reject);
        }),
      );
    }
    await answersWithin(base, token, 10000, "with 50 event streams open");
    const stalled = [];
    for (let i = 0; i < 40; i++) {
      const sock = connect(Number(new URL(base).port), "127.0.0.1");
      sock.on("error", () => {});
      sock.write("POST /__bridge/call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
      stalled.push(sock);
    }
    await answersWithin(base, token, 10000, "with 50 streams and 40 half-sent requests");
    for (const s of stalled) s.destroy();
    for (const r of streams) r.destroy();

    // A second harness on the same home refuses to start.
    const second = spawn(harnessExe, ["--home", home, "--port", "0"], { stdio: ["ignore", "pipe", "pipe"] });
    let secondErr = "";
    second.stderr.on("data", (d) => (secondErr += d));
    const secondCode = await new Promise((r) => second.on("exit", r));
    assert.equal(secondCode, 1, secondErr);
    assert.match(secondErr, /another Velto is already running with the data directory .*\.velto \(process \d+\)/);

    browser = await launchBrowser(stageDir);
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(url);
    // A new home: the page asked IsOnboardingComplete through the loopback bridge.
    await page.getByRole("heading", { name: "Welcome to Velto" }).waitFor({ timeout: 60000 });

    // The overlay page loads too.
    const overlay = await browser.newPage();
    const res = await overlay.goto(`${base}/overlay/`);
    assert.equal(res.status(), 200);
    assert.equal(await overlay.title(), "velto - Overlay");
    assert.deepEqual(errors, []);
    console.log("web harness test passed");
  });
}

runTest(main);
