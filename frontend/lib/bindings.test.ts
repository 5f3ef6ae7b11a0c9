// The generated call functions over the web view's message handler: result shapes, defaults,
// two-result operations, rejections, and events.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Posted = { callId: number; id: number; args: unknown[] };

let posted: Posted[];
let answers: Map<number, { result?: unknown; error?: string }>;

beforeEach(() => {
  vi.resetModules();
  posted = [];
  answers = new Map();
  window.webkit = {
    messageHandlers: {
      velto: {
        postMessage: (m: string) => {
          const msg = JSON.parse(m) as Posted;
          posted.push(msg);
          const answer = answers.get(msg.id) ?? { result: null };
          queueMicrotask(() => window.__veltoBridge!.receive(JSON.stringify({ callId: msg.callId, ...answer })));
        },
      },
    },
  };
});
afterEach(() => {
  delete window.webkit;
});

async function ops() {
  return import("./bindings/app");
}

describe("results", () => {
  it("turns null lists and maps into empty ones and fills missing record keys", async () => {
    const app = await ops();
    const { operationIds: ids } = app;
    answers.set(ids.GetModels, { result: null });
    answers.set(ids.GetAllAppContexts, { result: null });
    answers.set(ids.GetAllCategoryPromptSettings, { result: { email: { selectedPersonality: "formal" } } });
    answers.set(ids.GetModelRecommendation, { result: { modelName: "small" } });
    answers.set(ids.GetSettings, { result: { languages: null, hotkey: "Ctrl+Alt+D", futureField: { a: 1 } } });
    answers.set(ids.CheckUpdate, { result: null });

    expect(await app.GetModels()).toEqual([]);
    expect(await app.GetAllAppContexts()).toEqual({});
    expect(await app.GetAllCategoryPromptSettings()).toEqual({
      email: { selectedPersonality: "formal", customPrompts: {} },
    });
    expect(await app.GetModelRecommendation()).toEqual({
      modelName: "small", modelSize: "", reasoning: "", isEnglishOnly: false, languageTier: 0,
    });
    const s = await app.GetSettings();
    expect(s.languages).toEqual([]);
    expect(s.hotkey).toBe("Ctrl+Alt+D");
    expect(s.autoDetect).toBe(false);
    // A key the page does not know goes back unchanged with UpdateSettings.
    expect(s.futureField).toEqual({ a: 1 });
    await app.UpdateSettings(s);
    expect(posted.at(-1)!.args[0]).toMatchObject({ futureField: { a: 1 }, hotkey: "Ctrl+Alt+D" });
    expect(await app.CheckUpdate()).toBeNull();
  });

  it("gives two-result operations as arrays and void operations no value", async () => {
    const app = await ops();
    const { operationIds: ids } = app;
    answers.set(ids.ValidateHotkey, { result: [false, "unknown key: Foo"] });
    answers.set(ids.NeedsModelMigration, { result: [true, { modelName: "base" }] });
    answers.set(ids.FindAppByName, { result: [{ name: "Editor" }, true] });
    answers.set(ids.ResizeOverlay, { result: null });

    expect(await app.ValidateHotkey("Ctrl+Foo")).toEqual([false, "unknown key: Foo"]);
    const [needed, rec] = await app.NeedsModelMigration();
    expect(needed).toBe(true);
    expect(rec.modelName).toBe("base");
    expect(rec.reasoning).toBe("");
    expect(await app.FindAppByName("Editor")).toEqual([{ bundleId: "", name: "Editor", icon: "" }, true]);
    expect(await app.ResizeOverlay(144, 40)).toBeUndefined();
    expect(posted.at(-1)).toMatchObject({ id: ids.ResizeOverlay, args: [144, 40] });
  });

  it("rejects with the operation's error text", async () => {
    const app = await ops();
    answers.set(app.operationIds.CompleteOnboarding, { error: "permissions service not initialized" });
    await expect(app.CompleteOnboarding()).rejects.toThrow("permissions service not initialized");
  });

  it("names each operation by the FNV-1a hash of main.App.<Name>", async () => {
    const { operationIds } = await ops();
    expect(operationIds.GetSettings).toBe(0x984596a2);
    expect(operationIds.StartTranscription).toBe(0x30029771);
    expect(operationIds.UpdateSettings).toBe(0xac7f90a1);
  });
});

describe("events", () => {
  it("gives null for an event without data and keeps other handlers going", async () => {
    const { On } = await import("./bridge");
    const seen: unknown[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    On("overlay:hide", () => {
      throw new Error("broken");
    });
    On("overlay:hide", (e) => seen.push(e));
    window.__veltoBridge!.receive(JSON.stringify({ event: "overlay:hide" }));
    window.__veltoBridge!.receive(JSON.stringify({ event: "overlay:hide", data: "x" }));
    expect(seen).toEqual([
      { name: "overlay:hide", data: null },
      { name: "overlay:hide", data: "x" },
    ]);
    expect(error).toHaveBeenCalledTimes(2);
    error.mockRestore();
  });
});
