// Talking to velto-web-harness from Node: operation identifiers, starting the harness, calls
// over its loopback bridge.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";

export function fnv1a(text) {
  let h = 0x811c9dc5;
  for (const b of Buffer.from(text, "utf8")) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

// The identifier of an operation of App.
export const id = (name) => fnv1a(`main.App.${name}`);

// Writes a 16 kHz mono 16-bit WAV of a sine tone.
export function writeToneWav(path, seconds, { amplitude = 3000, hz = 440 } = {}) {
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
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(amplitude * Math.sin((2 * Math.PI * hz * i) / 16000)), 44 + i * 2);
  writeFileSync(path, buf);
}

// Speaks `sentences` (a string or a list) with espeak-ng into a 16 kHz mono 16-bit WAV at
// `path`: `gap` seconds of quiet between sentences and `silence` seconds after the last (the
// build root has espeak-ng and sox).
export function writeSpeechWav(path, sentences, { voice = "en-us", wordsPerMinute = 150, gap = 1.5, silence = 1 } = {}) {
  const run = (cmd, args) => {
    const r = spawnSync(cmd, args, { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`${cmd} failed: ${r.error ?? r.stderr}`);
  };
  const list = [sentences].flat();
  const parts = list.map((text, i) => {
    const spoken = `${path}.${i}.espeak.wav`;
    const padded = `${path}.${i}.wav`;
    run("espeak-ng", ["-v", voice, "-s", String(wordsPerMinute), "-w", spoken, "--", text]);
    run("sox", [spoken, padded, "pad", "0", String(i === list.length - 1 ? silence : gap)]);
    rmSync(spoken, { force: true });
    return padded;
  });
  run("sox", [...parts, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", path]);
  for (const part of parts) rmSync(part, { force: true });
}

// Makes `home` a user's whose first run is done: ~/.velto with the onboarding marked complete
// and, when given, `settings` as the settings file. Answers the ~/.velto directory.
export function onboard(home, settings) {
  const data = join(home, ".velto");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  writeFileSync(join(data, "config.json"), JSON.stringify({ onboarding_complete: true }), { mode: 0o600 });
  if (settings) writeFileSync(join(data, "settings.json"), JSON.stringify(settings), { mode: 0o600 });
  return data;
}

// Lays out a language model in `home` that counts as installed: a model file and a server of
// plausible sizes, the server ending at once with status 3 whenever it is started.
export function installFakeLanguageModel(home) {
  const dir = join(home, ".local", "share", "velto", "llm");
  mkdirSync(join(dir, "llama-b7718"), { recursive: true });
  writeFileSync(join(dir, "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf"), Buffer.alloc(1100000));
  writeFileSync(join(dir, "llama-b7718", "llama-server"), `#!/bin/sh\nexit 3\n${"#".repeat(110000)}\n`, {
    mode: 0o755,
  });
}

// Starts the harness on a free port with `home` as HOME; `url` resolves to the address it prints.
export function startHarness(exe, home, extra = []) {
  const child = spawn(exe, ["--home", home, "--port", "0", ...extra], { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const url = new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/VELTO_HARNESS_URL=(\S+)/);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`harness exited with ${code}: ${stderr}`)));
    setTimeout(() => reject(new Error(`harness did not print its address: ${stderr}`)), 60000).unref();
  });
  return { child, url, stderr: () => stderr };
}

// Ends the harness and waits for its exit (at once when it has ended already, by a signal too).
export async function stopHarness(harness) {
  const { child } = harness;
  child.kill("SIGTERM");
  await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.on("exit", r)));
}

// Runs `body` against a started harness. Afterwards, whether it passed or not, `close` shuts
// what the test opened (browser, event streams, loopback servers), the harness is stopped and
// `home` removed; after a body that passed, the harness must have exited with status 0.
export async function withHarness({ harness, home, close = () => {} }, body) {
  try {
    await body();
  } finally {
    await close();
    await stopHarness(harness);
    rmSync(home, { recursive: true, force: true });
  }
  assert.equal(harness.child.exitCode, 0, `harness exit status: ${harness.stderr()}`);
}

export async function post(base, body, headers) {
  const res = await fetch(`${base}/__bridge/call`, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...headers },
    body: JSON.stringify(body),
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}

// A caller of operations by name for the harness at `url`: resolves to {result} or {error}.
export function bridge(url) {
  const base = new URL(url).origin;
  const token = new URL(url).searchParams.get("token");
  return async (name, args = []) => {
    const res = await post(base, { id: id(name), args }, { "X-Velto-Token": token });
    if (res.status !== 200) throw new Error(`${name}: HTTP ${res.status}`);
    return res.body;
  };
}

// Runs a test's main function; a failure is printed and ends the process with status 1.
export function runTest(main) {
  main().catch((err) => {
    console.error(err);
    process.exit(1);
  });
}

// The event stream of the harness at `url`: every event seen so far, and a wait for one.
// `sync(call)` returns once the stream delivers (it asks for "settings:hotkey" until one comes).
export function events(url) {
  const base = new URL(url).origin;
  const token = new URL(url).searchParams.get("token");
  const seen = [];
  let wake = () => {};
  const controller = new AbortController();
  (async () => {
    const res = await fetch(`${base}/__bridge/events?token=${token}`, { signal: controller.signal });
    const decoder = new TextDecoder();
    let buf = "";
    for await (const chunk of res.body) {
      buf += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buf.indexOf("\n\n")) >= 0) {
        for (const line of buf.slice(0, end).split("\n")) {
          if (line.startsWith("data: ")) seen.push(JSON.parse(line.slice(6)));
        }
        buf = buf.slice(end + 2);
        wake();
      }
    }
  })().catch(() => {});
  const find = (name, pred) => seen.find((e) => e.name === name && pred(e.data));
  return {
    seen,
    named: (name) => seen.filter((e) => e.name === name).map((e) => e.data),
    // Resolves to the data of the first event `name` whose data passes `pred`.
    async waitFor(name, pred = () => true, ms = 20000) {
      const deadline = Date.now() + ms;
      for (;;) {
        const found = find(name, pred);
        if (found) return found.data;
        if (Date.now() > deadline) throw new Error(`no event ${name}; seen: ${JSON.stringify(seen)}`);
        await new Promise((r) => {
          wake = r;
          setTimeout(r, 100);
        });
      }
    },
    async sync(call) {
      for (let i = 0; i < 200 && !find("settings:hotkey", () => true); i++) {
        await call("RequestHotkeyUpdate");
        await new Promise((r) => setTimeout(r, 50));
      }
      return this.waitFor("settings:hotkey");
    },
    close: () => controller.abort(),
  };
}

// A model hub on 127.0.0.1 for --download-base: every speech model is the small test model of
// `fixtures`, the voice-activity model the test one, and anything else (the language model)
// answers 404; so does everything while `online` is false. `requests` lists what was asked.
export async function startModelHub(fixtures, { online = true } = {}) {
  const tiny = readFileSync(join(fixtures, "for-tests-ggml-tiny.bin"));
  const vad = readFileSync(join(fixtures, "for-tests-silero-v6.2.0-ggml.bin"));
  const hub = { online, requests: [] };
  const server = createServer((req, res) => {
    hub.requests.push(`${req.method} ${req.url}`);
    const body = hub.online && req.url.endsWith(".bin") ? (req.url.includes("silero") ? vad : tiny) : null;
    if (!body) {
      res.writeHead(404).end("not here");
      return;
    }
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length });
    res.end(req.method === "HEAD" ? undefined : body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return Object.assign(hub, { server, base: `http://127.0.0.1:${server.address().port}` });
}

// On the first run's models step with the loopback model hub: starts the recommended downloads
// and waits until the speech model is in and the hub's refusal of the polishing model is told
// as its sentence.
export async function downloadRecommendedWithPolishingRefused(page) {
  await page.getByRole("button", { name: "Download Recommended Models" }).click();
  await page.getByTestId("speech-model").and(page.locator("[data-done=true]")).waitFor({ timeout: 60000 });
  await page
    .getByTestId("models-error")
    .getByText(
      "The download server refused to send the polishing model; try again later, and if it keeps refusing, the log " +
        "file has the address.",
      { exact: true },
    )
    .waitFor({ timeout: 60000 });
}
