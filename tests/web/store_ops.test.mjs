// The store operations over the loopback bridge of velto-web-harness (real HTTP, the real App
// with real stores in a temporary HOME): a few calls of each group, with the answers' shapes.
//   node store_ops.test.mjs HARNESS_EXE
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bridge, runTest, startHarness, withHarness } from "./harness_client.mjs";

const [harnessExe] = process.argv.slice(2);
// Entry times are written in local time: UTC here, so the stored entry reads back as written.
process.env.TZ = "UTC";

async function main() {
  const home = mkdtempSync(join(tmpdir(), "velto-store-ops-"));
  // One stored dictation whose recording lies in the recordings directory.
  const data = join(home, ".velto");
  mkdirSync(join(data, "recordings"), { recursive: true, mode: 0o700 });
  const recording = join(data, "recordings", "one.wav");
  writeFileSync(recording, "RIFF");
  const entry = {
    id: "5f0c7a1e-2b3d-4c5e-8f9a-0b1c2d3e4f50",
    timestamp: "2026-03-01T09:30:00Z",
    original: "hello there",
    polished: "",
    wordCount: 2,
    language: "English",
    appContext: "Editor",
    appBundleID: "org.example.Editor",
    duration: 1.5,
    audioPath: recording,
  };
  writeFileSync(join(data, "history.json"), JSON.stringify({ version: 1, entries: [entry] }, null, 2));

  const harness = startHarness(harnessExe, home);
  await withHarness({ harness, home }, async () => {
    const call = bridge(await harness.url);

    // Permissions and onboarding: a new user has not finished the first-run steps. The first
    // calls may come before start-up made the stores; they wait for them.
    assert.deepEqual(await call("IsOnboardingComplete"), { result: false });
    assert.deepEqual(await call("GetPermissionsState"), {
      result: { accessibility: "granted", microphone: "granted" },
    });
    assert.deepEqual(await call("AllPermissionsGranted"), { result: true });
    assert.deepEqual(await call("RequestMicrophonePermission"), { result: null });
    assert.deepEqual(await call("CompleteOnboarding"), { result: null });
    assert.deepEqual(await call("IsOnboardingComplete"), { result: true });
    assert.equal(readFileSync(join(data, "config.json"), "utf8"), '{\n  "onboarding_complete": true\n}');

    // History: the stored entry as written, then deleted with its recording.
    assert.deepEqual(await call("GetTranscriptionHistory"), { result: [entry] });
    assert.deepEqual(await call("DeleteHistoryEntry", ["nope"]), { error: "entry not found: nope" });
    assert.deepEqual(await call("DeleteHistoryEntry", [entry.id]), { result: null });
    assert.equal(existsSync(recording), false, "the deleted entry's recording is gone");
    assert.deepEqual(await call("GetTranscriptionHistory"), { result: [] });
    assert.deepEqual(await call("ClearHistory"), { result: null });

    // Prompt routing and prompt settings: null, {} and key order kept apart.
    assert.deepEqual(await call("GetAllAppContexts"), { result: {} });
    assert.deepEqual(await call("AddAppContext", ["org.example.Editor"]), { result: null });
    assert.deepEqual(await call("GetAllAppContexts"), { result: { "org.example.Editor": "" } });
    assert.deepEqual(await call("SetDefaultCategory", ["notes"]), { result: null });
    assert.deepEqual(await call("GetDefaultCategory"), { result: "notes" });
    const email = await call("GetCategoryPromptSettings", ["email"]);
    assert.deepEqual(email, { result: { selectedPersonality: "original", customPrompts: null } });
    assert.deepEqual(Object.keys(email.result), ["selectedPersonality", "customPrompts"]);
    assert.deepEqual(await call("SetCategoryPersonalityPrompt", ["email", "custom", "Sign as Sam"]), { result: null });
    assert.deepEqual(await call("GetAllCategoryPromptSettings"), {
      result: { email: { selectedPersonality: "", customPrompts: { custom: "Sign as Sam" } } },
    });
    assert.deepEqual(await call("SetCategoryPersonality", ["email"]), {
      error: "SetCategoryPersonality: expected 2 argument(s), got 1",
    });
    assert.deepEqual(await call("ResetPromptToDefault", ["email"]), { result: null });
    const stored = JSON.parse(readFileSync(join(data, "settings.json"), "utf8"));
    assert.equal(stored.defaultCategory, "notes");
    assert.deepEqual(stored.appPresetAssignments, { "org.example.Editor": "" });

    // The tables of text refinement.
    assert.deepEqual(await call("GetCategoryOrder"), { result: ["email", "messaging", "notes", "coding", "general"] });
    const personalities = (await call("GetPersonalityInfo")).result;
    assert.deepEqual(Object.keys(personalities), ["casual", "custom", "excited", "formal", "original"]);
    assert.deepEqual(Object.keys(personalities.original), ["id", "name", "description", "imageUrl"]);
    assert.equal((await call("GetDefaultPersonalityPrompts")).result.general.original, "");

    // The log file: its path, and the harness's launcher (which only logs) answers success.
    const logPath = join(home, ".velto", "logs", "velto.log");
    assert.deepEqual(await call("GetLogFilePath"), { result: logPath });
    assert.deepEqual(await call("OpenLogFile"), { result: null });
    console.log("store operations over the bridge passed");
  });
}

runTest(main);
