// The Personalize view's rules: loading with fallbacks, the prompt a card shows and what
// leaving it does, the strip's track sizes, the animation cache, and the animation files.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Posted = { callId: number; id: number; args: unknown[] };
let answers: Map<number, { result?: unknown; error?: string }>;

beforeEach(() => {
  vi.resetModules();
  answers = new Map();
  window.webkit = {
    messageHandlers: {
      velto: {
        postMessage: (m: string) => {
          const msg = JSON.parse(m) as Posted;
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

describe("loading", () => {
  it("falls back per answer: failed or empty tables take the built-in ones, the rest stays", async () => {
    const { operationIds: ids } = await import("./bindings/app");
    const p = await import("./personalize");
    answers.set(ids.GetCategoryInfo, { error: "settings service not initialized" });
    answers.set(ids.GetCategoryOrder, { result: [] });
    answers.set(ids.GetPersonalityInfo, { result: {} });
    answers.set(ids.GetDefaultPersonalityPrompts, { result: { email: { formal: "Be formal." } } });
    answers.set(ids.GetAllCategoryPromptSettings, { error: "boom" });
    answers.set(ids.GetActiveOverridePersonality, { result: "formal" });
    answers.set(ids.GetAllAppContexts, { result: { "org.example.Pad": "" } });
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const d = await p.loadContextData();
    errors.mockRestore();
    expect(d.categoryOrder).toEqual(["email", "messaging", "notes", "coding", "general"]);
    expect(Object.keys(d.categoryInfo).sort()).toEqual(["coding", "email", "general", "messaging", "notes"]);
    expect(d.categoryInfo.messaging.description).toBe("Chat apps like Slack, Discord, Teams");
    expect(d.personalityInfo.custom).toEqual({
      id: "custom",
      name: "Custom",
      description: "Your own personality",
      imageUrl: "/images/personalities/custom.mp4",
    });
    expect(d.defaultPersonalityPrompts).toEqual({ email: { formal: "Be formal." } });
    expect(d.categorySettings).toEqual({});
    expect(d.activeOverridePersonality).toBe("formal");
    expect(d.appContexts).toEqual({ "org.example.Pad": "" });
  });

  it("keeps the core's tables when it answers them", async () => {
    const { operationIds: ids } = await import("./bindings/app");
    const p = await import("./personalize");
    answers.set(ids.GetCategoryOrder, { result: ["notes", "email"] });
    answers.set(ids.GetCategoryInfo, { result: { notes: { name: "Notes" }, email: { name: "Mail" } } });
    answers.set(ids.GetAllCategoryPromptSettings, {
      result: { notes: { selectedPersonality: "casual", customPrompts: { casual: "Hi" } } },
    });
    const d = await p.loadContextData();
    expect(d.categoryOrder).toEqual(["notes", "email"]);
    expect(d.categoryInfo.email.name).toBe("Mail");
    expect(d.categorySettings.notes).toEqual({ selectedPersonality: "casual", customPrompts: { casual: "Hi" } });
    expect(d.activeOverridePersonality).toBe("");
  });
});

describe("cards", () => {
  const defaults = { formal: "Be formal.", casual: "Be casual.", custom: "" };

  it.each([
    ["a stored prompt wins", "formal", { formal: "Mine" }, "Mine"],
    ["an empty stored prompt shows the default", "formal", { formal: "" }, "Be formal."],
    ["no stored prompt shows the default", "casual", undefined, "Be casual."],
    ["no default shows nothing", "excited", undefined, ""],
  ])("prompt text: %s", async (_, personality, prompts, text) => {
    const p = await import("./personalize");
    expect(p.promptTextFor(personality, prompts, defaults)).toBe(text);
  });

  it.each([
    ["a prompt differing from the default", "formal", { formal: "Mine" }, true],
    ["a prompt equal to the default", "formal", { formal: "Be formal." }, false],
    ["an empty prompt", "formal", { formal: "" }, false],
    ["nothing stored", "formal", undefined, false],
    ["the original personality", "original", { original: "Mine" }, false],
  ])("Reset is offered for %s: %s", async (_, personality, prompts, offered) => {
    const p = await import("./personalize");
    expect(p.canReset(personality, prompts, defaults)).toBe(offered);
  });

  it("resets when the default is typed back, saves anything else, and drops empty tables", async () => {
    const p = await import("./personalize");
    expect(p.commitKind("Be formal.", "Be formal.")).toBe("reset");
    expect(p.commitKind("Be formal. ", "Be formal.")).toBe("save");
    expect(p.commitKind("", "")).toBe("reset");
    expect(p.withoutPrompt({ formal: "a", casual: "b" }, "formal")).toEqual({ casual: "b" });
    expect(p.withoutPrompt({ formal: "a" }, "formal")).toBeUndefined();
  });

  it.each([
    ["com.example.Gone", "Gone"],
    ["firefox", "firefox"],
    ["org.example.", "org.example."],
  ])("an unreadable application %s is called %s", async (id, name) => {
    const p = await import("./personalize");
    expect(p.fallbackAppName(id)).toBe(name);
  });

  it("widens the focused column to 6 fractions and shares the rest; equal without focus", async () => {
    const p = await import("./personalize");
    expect(p.gridTracks(5, null)).toEqual({ columns: "4fr 4fr 4fr 4fr 4fr", rows: "4fr" });
    expect(p.gridTracks(5, 1)).toEqual({ columns: "1.5fr 6fr 1.5fr 1.5fr 1.5fr", rows: "6fr" });
    expect(p.gridTracks(5, 4).columns).toBe("1.5fr 1.5fr 1.5fr 1.5fr 6fr");
  });
});

describe("animation cache", () => {
  it("downloads each address once, shares a pending download, and gives the plain address on failure", async () => {
    const v = await import("./animation-cache");
    const gates: Array<() => void> = [];
    const fetched: string[] = [];
    let n = 0;
    v.resetAnimationCache(
      (url) => {
        fetched.push(url);
        if (url.includes("missing")) return Promise.resolve(new Response("no", { status: 404 }));
        return new Promise((resolve) => gates.push(() => resolve(new Response(new Blob(["picture"])))));
      },
      () => `blob:animation-${++n}`,
    );
    const a = v.getCachedAnimation("/images/personalities/casual.webp");
    const b = v.getCachedAnimation("/images/personalities/casual.webp");
    expect(fetched).toEqual(["/images/personalities/casual.webp"]);
    gates.forEach((open) => open());
    expect(await a).toBe("blob:animation-1");
    expect(await b).toBe("blob:animation-1");
    expect(await v.getCachedAnimation("/images/personalities/casual.webp")).toBe("blob:animation-1");
    expect(fetched).toHaveLength(1);

    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await v.getCachedAnimation("/missing.webp")).toBe("/missing.webp");
    expect(v.cachedAnimation("/missing.webp")).toBeUndefined();
    // Not remembered as failed: asked again, it is fetched again.
    await v.getCachedAnimation("/missing.webp");
    warn.mockRestore();
    expect(fetched.filter((u) => u === "/missing.webp")).toHaveLength(2);
  });

  // The five animations are downloaded ahead once the page is idle, once however often asked.
  it("prefetches the five animations once", async () => {
    vi.useFakeTimers();
    const v = await import("./animation-cache");
    const fetched: string[] = [];
    v.resetAnimationCache(
      (url) => {
        fetched.push(url);
        return Promise.resolve(new Response(new Blob(["picture"])));
      },
      () => "blob:animation",
    );
    v.prefetchPersonalityAnimations();
    v.prefetchPersonalityAnimations();
    expect(fetched).toEqual([]);
    await vi.advanceTimersByTimeAsync(2000);
    vi.useRealTimers();
    const ids = ["original", "casual", "excited", "formal", "custom"];
    expect(fetched.sort()).toEqual(ids.map((id) => `/images/personalities/${id}.webp`).sort());
  });

  // Each picture at the size it is shown: the larger files on a scaled desktop.
  it.each([
    [1, "/images/personalities/casual.webp", "/images/personalities/casual-poster.webp"],
    [1.25, "/images/personalities/casual.webp", "/images/personalities/casual-poster.webp"],
    [2, "/images/personalities/casual-2x.webp", "/images/personalities/casual-poster-2x.webp"],
  ])("at %s device pixels a page pixel: %s and %s", async (ratio, animation, poster) => {
    const p = await import("./personalize");
    const before = window.devicePixelRatio;
    Object.defineProperty(window, "devicePixelRatio", { value: ratio, configurable: true });
    try {
      expect(p.animationOf("casual")).toBe(animation);
      expect(p.posterOf("casual")).toBe(poster);
    } finally {
      Object.defineProperty(window, "devicePixelRatio", { value: before, configurable: true });
    }
  });

  it("lets a picture go when its element leaves the page, not while it stays", async () => {
    const v = await import("./animation-cache");
    const kept = document.body.appendChild(document.createElement("img"));
    const gone = document.body.appendChild(document.createElement("img"));
    for (const img of [kept, gone]) img.src = "blob:animation";
    const cleanups = [kept, gone].map((img) => v.releasePicture(img));
    cleanups.forEach((c) => c?.());
    gone.remove();
    await Promise.resolve();
    expect(kept.getAttribute("src")).toBe("blob:animation");
    expect(gone.hasAttribute("src")).toBe(false);
    kept.remove();
    expect(v.releasePicture(null)).toBeUndefined();
  });
});

// The animations as scripts/make-media writes them: each frame whole and opaque at the size it is
// shown, so that no frame keeps blocks of the ones before (kept blocks drifted from the moving
// field into steps along its waves).
describe("animation files", () => {
  // The frames of an animated WebP: where each lies on the canvas, for how long, and its chunks.
  function framesOf(bytes: Buffer) {
    const u24 = (at: number) => bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16);
    expect(bytes.toString("latin1", 0, 4) + bytes.toString("latin1", 8, 12)).toBe("RIFFWEBP");
    let canvas = { width: 0, height: 0 };
    const frames: { x: number; y: number; width: number; height: number; ms: number; chunks: string[] }[] = [];
    for (let at = 12; at + 8 <= bytes.length; ) {
      const kind = bytes.toString("latin1", at, at + 4);
      const size = bytes.readUInt32LE(at + 4);
      const body = at + 8;
      if (kind === "VP8X") canvas = { width: u24(body + 4) + 1, height: u24(body + 7) + 1 };
      if (kind === "ANMF") {
        const chunks: string[] = [];
        for (let sub = body + 16; sub + 8 <= body + size; sub += 8 + bytes.readUInt32LE(sub + 4) + (bytes.readUInt32LE(sub + 4) & 1)) {
          chunks.push(bytes.toString("latin1", sub, sub + 4));
        }
        frames.push({
          x: u24(body) * 2,
          y: u24(body + 3) * 2,
          width: u24(body + 6) + 1,
          height: u24(body + 9) + 1,
          ms: u24(body + 12),
          chunks,
        });
      }
      at = body + size + (size & 1);
    }
    return { canvas, frames };
  }

  const dir = join(dirname(fileURLToPath(import.meta.url)), "../public/images/personalities");
  it.each(
    ["original", "casual", "excited", "formal", "custom"].flatMap((id) => [
      [`${id}.webp`, 850, 320],
      [`${id}-2x.webp`, 1700, 640],
    ]),
  )("%s: %i x %i, a 4 s loop of whole opaque frames", (file, width, height) => {
    const { canvas, frames } = framesOf(readFileSync(join(dir, String(file))));
    expect(canvas).toEqual({ width, height });
    expect(frames.length).toBeGreaterThan(1);
    for (const [i, f] of frames.entries()) {
      expect({ frame: i, x: f.x, y: f.y, width: f.width, height: f.height, chunks: f.chunks }).toEqual({
        frame: i,
        x: 0,
        y: 0,
        width,
        height,
        chunks: ["VP8 "],
      });
    }
    expect(frames.reduce((ms, f) => ms + f.ms, 0)).toBe(4000);
  });
});
