// The running downloads as the core's events leave them.
import { beforeEach, describe, expect, it } from "vitest";
import { applyEvent, currentDownloads as current, llmStarted, resetDownloads, speechStarted } from "./model-downloads";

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
