// The settings, speech-model and language-model operations over the loopback bridge of
// velto-web-harness (real HTTP, the real App with real stores, the real recognition and
// language-model services in a temporary HOME; the model hub is a loopback one, and nothing is
// fetched from the network).
//   node model_ops.test.mjs HARNESS_EXE WHISPER_FIXTURES_DIR
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bridge, events, runTest, startHarness, startModelHub, withHarness } from "./harness_client.mjs";

const [harnessExe, fixtures] = process.argv.slice(2);

async function main() {
  const home = mkdtempSync(join(tmpdir(), "velto-model-ops-"));
  // The voice-activity model, and once Velto runs the small test model as "tiny", so a switch
  // loads them from disk; the language model's two files, so its installation has nothing to
  // fetch.
  const models = join(home, ".local", "share", "velto", "models");
  mkdirSync(models, { recursive: true });
  copyFileSync(join(fixtures, "for-tests-silero-v6.2.0-ggml.bin"), join(models, "ggml-silero-v6.2.0.bin"));
  const llm = join(home, ".local", "share", "velto", "llm");
  mkdirSync(join(llm, "llama-b7718"), { recursive: true });
  writeFileSync(join(llm, "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf"), "model");
  writeFileSync(join(llm, "llama-b7718", "llama-server"), "server", { mode: 0o755 });

  // Asked whether the recommended model can be downloaded (it can: the hub has it).
  const hub = await startModelHub(fixtures);
  const harness = startHarness(harnessExe, home, ["--download-base", hub.base]);
  let stream;
  await withHarness({ harness, home, close: () => (stream?.close(), hub.server.close()) }, async () => {
    const url = await harness.url;
    const call = bridge(url);
    stream = events(url);
    // Put in the model folder while Velto starts.
    copyFileSync(join(fixtures, "for-tests-ggml-tiny.bin"), join(models, "ggml-tiny.bin"));

    // Settings: the fresh record, then one with null, [] and {} kept apart, back from the
    // operation and from the file.
    const fresh = (await call("GetSettings")).result;
    assert.deepEqual(Object.keys(fresh), [
      "languages", "autoDetect", "hotkey", "handsFreeHotkey", "filterFillerWords", "collapseStutters",
      "customWords", "wordCorrectionThreshold", "modelUnloadTimeout", "modelSelectionMode",
      "autoRecommendedModel", "activeWhisperModel", "disableAutoContext", "defaultCategory",
    ]);
    assert.deepEqual(fresh.customWords, []);
    const record = {
      ...fresh,
      languages: ["German", "English"],
      hotkey: "Ctrl+Alt+D",
      customWords: null,
      categoryPromptSettings: { email: { selectedPersonality: "formal", customPrompts: {} } },
    };
    // The answer is the record as stored.
    const saved = (await call("UpdateSettings", [record])).result;
    const back = (await call("GetSettings")).result;
    const expected = {};
    for (const k of [...Object.keys(fresh).slice(0, 12), "categoryPromptSettings", ...Object.keys(fresh).slice(12)]) {
      expected[k] = record[k];
    }
    assert.deepEqual(saved, expected);
    assert.deepEqual(back, expected);
    assert.deepEqual(Object.keys(back), Object.keys(expected));
    assert.deepEqual(JSON.parse(readFileSync(join(home, ".velto", "settings.json"), "utf8")), expected);
    assert.deepEqual(await call("UpdateSettings", [{ hotkey: 5 }]), {
      error: "UpdateSettings: argument 1 has the wrong type",
    });
    assert.deepEqual(await call("GetConfiguredHotkey"), { result: "Ctrl+Alt+D" });
    assert.deepEqual(await call("SetUserLanguages", [null]), { result: null });
    assert.deepEqual(await call("GetUserLanguages"), { result: [] });
    assert.deepEqual(await call("SetUserLanguages", [["German"]]), { result: null });
    assert.deepEqual(await call("GetUserLanguages"), { result: ["German"] });
    assert.deepEqual(await stream.sync(call), "Ctrl+Alt+D");

    // Speech models: the catalog, the recommendation, downloads that fail only as events, a
    // switch to a model on disk.
    const catalog = (await call("GetModels")).result;
    assert.equal(catalog.length, 30);
    assert.deepEqual(Object.keys(catalog[0]), [
      "name", "type", "size", "description", "url", "fileName", "isDownloaded", "isActive",
    ]);
    assert.deepEqual(catalog.filter((m) => m.isDownloaded).map((m) => m.name), ["tiny"]);
    // The file put in place meanwhile is loaded by itself (maybe already): by the folder's
    // watcher, or by the start-up's own look at the folder when that came after the copy.
    assert.ok(["", "tiny"].includes(catalog.filter((m) => m.isActive).map((m) => m.name).join()));
    await stream.waitFor("speech-model:status", (d) => d.state === "loaded" && d.activeModel === "tiny");
    const rec = {
      modelName: "small-q5_1",
      modelSize: "194 MB",
      reasoning: "Great balance of speed and accuracy for high-resource languages",
      isEnglishOnly: false,
      languageTier: 1,
    };
    assert.deepEqual(await call("GetModelRecommendation"), { result: rec });
    assert.deepEqual(await call("NeedsModelMigration"), { result: [true, rec] });
    assert.ok(hub.requests.includes("HEAD /ggerganov/whisper.cpp/resolve/main/ggml-small-q5_1.bin"), hub.requests.join());
    // Its server refusing it, it is not offered.
    hub.online = false;
    assert.deepEqual(await call("NeedsModelMigration"), { result: [false, rec] });
    hub.online = true;
    assert.deepEqual(await call("SetModelSelectionMode", ["manual"]), { result: null });
    assert.deepEqual(await call("NeedsModelMigration"), { result: [false, rec] });
    assert.deepEqual(await call("DownloadModel", ["tiny"]), { result: "Download started" });
    // The pages are told in a sentence (the error itself is logged).
    assert.deepEqual(await stream.waitFor("model-download-error"), {
      model: "tiny",
      error: "The speech model tiny is already downloaded.",
    });
    assert.deepEqual(await call("DownloadModel", ["base-q4"]), { result: "Download started" });
    await stream.waitFor("model-download-error", (d) => d.error === 'There is no speech model named "base-q4" to download.');
    assert.deepEqual(await call("SwitchModel", ["base"]), {
      result: "Failed to switch model: model base is not downloaded",
    });
    // Already loaded by itself: the switch keeps it and stores the choice.
    assert.deepEqual(await call("SwitchModel", ["tiny"]), { result: "Switched to model: tiny" });
    const languages = (await call("GetLanguages")).result;
    assert.ok(languages.length > 90 && languages.includes("de"), JSON.stringify(languages));
    assert.deepEqual(await call("IsReady"), { result: true });
    const stored = JSON.parse(readFileSync(join(home, ".velto", "settings.json"), "utf8"));
    assert.equal(stored.activeWhisperModel, "tiny");
    assert.equal(stored.modelSelectionMode, "manual");

    // The language model: status, an installation with nothing to fetch, refinement refused
    // while the files are incomplete, removal switching polishing off.
    const status = (await call("GetLLMStatus")).result;
    assert.deepEqual(status, {
      modelInstalled: false,
      serverInstalled: false,
      serverRunning: false,
      modelName: "Qwen 3 4B Instruct",
      // The size of the file its download is pinned to (2,497,280,736 bytes).
      modelSize: "2.3 GB",
      modelPath: join(llm, "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf"),
    });
    assert.deepEqual(await call("CheckLLMStatus"), { result: false });
    assert.deepEqual(await call("DownloadLLM"), { result: "Download started" });
    assert.equal(await stream.waitFor("llm-download-complete"), null);
    assert.deepEqual(await call("PolishTranscription", ["hello"]), {
      result: "LLM not installed. Please download it first.",
    });
    assert.deepEqual(await call("IsPolishEnabled"), { result: true });
    assert.deepEqual(await call("DeleteLLMModels"), { result: "Models deleted successfully" });
    assert.equal(await stream.waitFor("llm-delete-complete"), null);
    assert.equal(existsSync(llm), false);
    assert.deepEqual(await call("IsPolishEnabled"), { result: false });
    assert.deepEqual(await call("SetPolishEnabled", ["yes"]), { error: "SetPolishEnabled: argument 1 has the wrong type" });
    assert.deepEqual(await call("SetPolishEnabled", [true]), { result: null });
    assert.deepEqual(await call("IsPolishEnabled"), { result: true });
    console.log("settings and model operations over the bridge passed");
  });
}

runTest(main);
