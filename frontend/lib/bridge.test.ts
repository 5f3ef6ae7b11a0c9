// The bridge module over both transports: the web view's message handler and the loopback
// bridge's HTTP calls and event stream.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Posted = { callId: number; id: number; args: unknown[] };

async function freshBridge() {
  vi.resetModules();
  return import("./bridge");
}

describe("over the web view", () => {
  let posted: Posted[];

  beforeEach(() => {
    posted = [];
    window.webkit = {
      messageHandlers: { velto: { postMessage: (m: string) => posted.push(JSON.parse(m)) } },
    };
  });
  afterEach(() => {
    delete window.webkit;
  });

  it("resolves with the result and rejects with the error text", async () => {
    const { call } = await freshBridge();
    const a = call(0x984596a2, []);
    const b = call(7, ["x"]);
    expect(posted.map((p) => [p.id, p.args])).toEqual([
      [0x984596a2, []],
      [7, ["x"]],
    ]);
    window.__veltoBridge!.receive(JSON.stringify({ callId: posted[1].callId, error: "settings service not initialized" }));
    window.__veltoBridge!.receive(JSON.stringify({ callId: posted[0].callId, result: { hotkey: "Ctrl+Shift+Space" } }));
    await expect(a).resolves.toEqual({ hotkey: "Ctrl+Shift+Space" });
    await expect(b).rejects.toThrow("settings service not initialized");
  });

  it("delivers events to every handler even when one throws, and ends subscriptions", async () => {
    const { On } = await freshBridge();
    const seen: unknown[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    On("overlay:show", () => {
      throw new Error("broken handler");
    });
    const off = On("overlay:show", (e) => seen.push(e));
    window.__veltoBridge!.receive(JSON.stringify({ event: "overlay:show", data: { state: "recording" } }));
    window.__veltoBridge!.receive(JSON.stringify({ event: "overlay:hide" }));
    off();
    window.__veltoBridge!.receive(JSON.stringify({ event: "overlay:show", data: null }));
    expect(seen).toEqual([{ name: "overlay:show", data: { state: "recording" } }]);
    expect(error).toHaveBeenCalled();
    error.mockRestore();
  });
});

describe("over the loopback bridge", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    window.history.replaceState(null, "", "/");
  });

  it("posts the call with the page's token and reads result or error", async () => {
    window.history.replaceState(null, "", "/?token=abc123");
    const fetch = vi.fn(async (_url: string, init: RequestInit) => {
      const body = JSON.parse(String(init.body));
      const answer = body.id === 1 ? { result: "0.0.17" } : { error: "SetApp: not callable from pages" };
      return new Response(JSON.stringify(answer), { status: 200 });
    });
    vi.stubGlobal("fetch", fetch);
    vi.stubGlobal("EventSource", class { onmessage = null; constructor(public url: string) {} });
    const { call } = await freshBridge();
    await expect(call(1, [])).resolves.toBe("0.0.17");
    await expect(call(2, [null])).rejects.toThrow("SetApp: not callable from pages");
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe("/__bridge/call");
    expect((init.headers as Record<string, string>)["X-Velto-Token"]).toBe("abc123");
  });

  it("turns a refused call into a rejection", async () => {
    window.history.replaceState(null, "", "/");
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ error: "forbidden" }), { status: 403 })));
    const { call } = await freshBridge();
    await expect(call(1, [])).rejects.toThrow("forbidden");
  });
});
