// The running downloads as the core's events leave them.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { operationIds } from "./bindings/app";
import {
  applyEvent,
  cancelSwitches,
  currentDownloads as current,
  downloadSpeechModel,
  llmStarted,
  resetDownloads,
  speechStarted,
} from "./model-downloads";

beforeEach(() => resetDownloads());

describe("speech model downloads", () => {
  it("a page that missed the start learns the download from its progress", () => {
    applyEvent("model-download-progress", { model: "base", progress: 41.7, filename: "ggml-base.bin" });
    expect(current().speech).toEqual({ base: 41.7 });
  });

  it.each([
    ["model-download-complete", { model: "base", filename: "ggml-base.bin", path: "/x" }],
    ["model-download-error", { model: "base", error: "boom" }],
  ])("%s ends the download of its model only", (name, data) => {
    speechStarted("base");
    speechStarted("tiny");
    applyEvent("model-download-progress", { model: "base", progress: 12 });
    applyEvent(name, data);
    expect(current().speech).toEqual({ tiny: 0 });
  });

  it.each([
    [{ progress: 5 }],
    [null],
    [{ model: "", progress: 5 }],
    ["base"],
  ])("ignores progress without a model name: %j", (data) => {
    applyEvent("model-download-progress", data);
    expect(current().speech).toEqual({});
  });

  it("a progress that is not a number counts as 0", () => {
    applyEvent("model-download-progress", { model: "base", progress: "half" });
    expect(current().speech).toEqual({ base: 0 });
  });
});

describe("language model download", () => {
  it.each([
    [{ step: "server", progress: 30 }, "Downloading Engine..."],
    [{ step: "model", progress: 30 }, "Downloading Model..."],
  ])("progress %j reads %s", (data, text) => {
    applyEvent("llm-download-progress", data);
    expect(current().llm).toEqual({ downloading: true, percent: 30, statusText: text });
  });

  it("a progress without a number changes nothing", () => {
    applyEvent("llm-download-progress", { step: "model" });
    expect(current().llm.downloading).toBe(false);
  });

  it("complete and error end the download", () => {
    llmStarted();
    expect(current().llm).toEqual({ downloading: true, percent: 0, statusText: "Starting download..." });
    applyEvent("llm-download-error", "Failed to download model: HTTP 404");
    expect(current().llm.downloading).toBe(false);
    llmStarted();
    applyEvent("llm-download-progress", { step: "model", progress: 80 });
    applyEvent("llm-download-complete", null);
    expect(current().llm).toEqual({ downloading: false, percent: 0, statusText: "" });
  });
});

describe("a failed download of the language model", () => {
  it("is kept, with the core's sentence, until the download starts again or completes", () => {
    llmStarted();
    applyEvent("llm-download-error", "The download of the polishing model broke off; try again.");
    expect(current().llm.downloading).toBe(false);
    expect(current().llmError).toBe("The download of the polishing model broke off; try again.");
    applyEvent("llm-download-progress", { step: "model", progress: 10 });
    expect(current().llmError).toBe("The download of the polishing model broke off; try again.");
    llmStarted();
    expect(current().llmError).toBe("");
    applyEvent("llm-download-error", { detail: 1 });
    expect(current().llmError).toBe(
      "The polishing model could not be downloaded; try again, and see the log file if it keeps failing.",
    );
    applyEvent("llm-download-complete", null);
    expect(current().llmError).toBe("");
  });

  it("an error without a datum ends the download without a sentence", () => {
    llmStarted();
    applyEvent("llm-download-error", null);
    expect(current().llm.downloading).toBe(false);
    expect(current().llmError).toBe("");
  });
});

describe("the switch chosen with a download", () => {
  // The core behind the page's message handler: DownloadModel answers as told, SwitchModel
  // switches.
  let calls: { id: number; args: unknown[] }[];
  let downloadAnswer: { result?: unknown; error?: string };
  beforeEach(() => {
    calls = [];
    downloadAnswer = { result: "Download started" };
    window.webkit = {
      messageHandlers: {
        velto: {
          postMessage: (m: string) => {
            const msg = JSON.parse(m) as { callId: number; id: number; args: unknown[] };
            calls.push(msg);
            const answer =
              msg.id === operationIds.SwitchModel ? { result: `Switched to model: ${msg.args[0]}` } : downloadAnswer;
            queueMicrotask(() => window.__veltoBridge!.receive(JSON.stringify({ callId: msg.callId, ...answer })));
          },
        },
      },
    };
  });
  afterEach(() => {
    delete window.webkit;
  });
  const switches = () => calls.filter((c) => c.id === operationIds.SwitchModel).map((c) => c.args[0]);
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("switches to the model when its download completes, and only to that one", async () => {
    await downloadSpeechModel("small", { switchWhenDone: true });
    await downloadSpeechModel("base");
    applyEvent("model-download-complete", { model: "base" });
    applyEvent("model-download-complete", { model: "small" });
    await settle();
    expect(switches()).toEqual(["small"]);
    expect(current().switches).toEqual({ small: { state: "switched" } });
    expect(current().switchAfter).toEqual({});
    // A later completion of the same model does not switch again.
    applyEvent("model-download-complete", { model: "small" });
    await settle();
    expect(switches()).toEqual(["small"]);
  });

  it("a failed download keeps its cause until it starts again, and no switch follows it", async () => {
    await downloadSpeechModel("small", { switchWhenDone: true });
    applyEvent("model-download-error", { model: "small", error: "HTTP 404" });
    expect(current().speechErrors).toEqual({ small: "HTTP 404" });
    expect(current().speech).toEqual({});
    applyEvent("model-download-complete", { model: "small" });
    await settle();
    expect(switches()).toEqual([]);
    await downloadSpeechModel("small");
    expect(current().speechErrors).toEqual({});
    expect(current().speech).toEqual({ small: 0 });
    // Refused by the core: the refusal is the failure.
    downloadAnswer = { error: "unsupported model: x" };
    await expect(downloadSpeechModel("x", { switchWhenDone: true })).rejects.toThrow("unsupported model: x");
    expect(current().speechErrors.x).toBe("unsupported model: x");
    expect(current().switchAfter).toEqual({});
  });

  it("a model chosen by hand meanwhile drops the switch", async () => {
    await downloadSpeechModel("small", { switchWhenDone: true });
    cancelSwitches();
    applyEvent("model-download-complete", { model: "small" });
    await settle();
    expect(switches()).toEqual([]);
  });
});
