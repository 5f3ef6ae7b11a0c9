// How pages reach the core: calls of App's operations by identifier, and events.
//
// In Velto's windows, calls go to the script message handler "velto" and replies and events
// come back through window.__veltoBridge.receive(message), message being a JSON text. In a
// browser against the loopback test bridge, calls are POSTed to /__bridge/call with the token
// of the page's address, and events arrive as Server-Sent Events from /__bridge/events.

export interface BridgeEvent {
  name: string;
  data: unknown;
}
export type EventHandler = (event: BridgeEvent) => void;

interface NativeHandler {
  postMessage(message: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { velto?: NativeHandler } };
    __veltoBridge?: { receive(message: string): void };
  }
}

type Pending = { resolve: (v: unknown) => void; reject: (e: Error) => void };

const handlers = new Map<string, Set<EventHandler>>();
const pending = new Map<number, Pending>();
let nextCallId = 1;
let eventSource: EventSource | null = null;

function nativeHandler(): NativeHandler | undefined {
  if (typeof window === "undefined") return undefined;
  return window.webkit?.messageHandlers?.velto;
}

function loopbackToken(): string {
  if (typeof window === "undefined") return "";
  const fromUrl = new URLSearchParams(window.location.search).get("token");
  if (fromUrl) {
    try {
      window.sessionStorage.setItem("velto-bridge-token", fromUrl);
    } catch {
      // storage may be unavailable; the address still carries the token
    }
    return fromUrl;
  }
  try {
    return window.sessionStorage.getItem("velto-bridge-token") ?? "";
  } catch {
    return "";
  }
}

function deliver(name: string, data: unknown) {
  const event: BridgeEvent = { name, data: data === undefined ? null : data };
  for (const key of [name, "*"]) {
    for (const handler of handlers.get(key) ?? []) {
      try {
        handler(event);
      } catch (err) {
        console.error(`Event handler for "${name}" failed:`, err);
      }
    }
  }
}

function receive(message: string) {
  let msg: { callId?: number; result?: unknown; error?: string; event?: string; data?: unknown };
  try {
    msg = JSON.parse(message);
  } catch (err) {
    console.error("Malformed bridge message:", err);
    return;
  }
  if (typeof msg.callId === "number") {
    const p = pending.get(msg.callId);
    if (!p) return;
    pending.delete(msg.callId);
    if (typeof msg.error === "string") p.reject(new Error(msg.error));
    else p.resolve(msg.result === undefined ? null : msg.result);
  } else if (typeof msg.event === "string") {
    deliver(msg.event, msg.data);
  }
}

if (typeof window !== "undefined") {
  window.__veltoBridge = { receive };
}

function ensureEventStream() {
  if (eventSource || typeof window === "undefined" || nativeHandler()) return;
  if (typeof EventSource === "undefined") return;
  const token = loopbackToken();
  if (!token) return;
  eventSource = new EventSource(`/__bridge/events?token=${encodeURIComponent(token)}`);
  eventSource.onmessage = (e: MessageEvent<string>) => {
    try {
      const ev = JSON.parse(e.data) as { name: string; data: unknown };
      deliver(ev.name, ev.data);
    } catch (err) {
      console.error("Malformed event:", err);
    }
  };
}

// Calls the operation with the given identifier; resolves with its JSON result or rejects
// with the operation's error text.
export function call(id: number, args: unknown[]): Promise<unknown> {
  const native = nativeHandler();
  if (native) {
    return new Promise((resolve, reject) => {
      const callId = nextCallId++;
      pending.set(callId, { resolve, reject });
      try {
        native.postMessage(JSON.stringify({ callId, id, args }));
      } catch (err) {
        pending.delete(callId);
        reject(err instanceof Error ? err : new Error(String(err)));
      }
    });
  }
  ensureEventStream();
  return fetch("/__bridge/call", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Velto-Token": loopbackToken() },
    body: JSON.stringify({ id, args }),
  }).then(async (res) => {
    const body = (await res.json().catch(() => ({}))) as { result?: unknown; error?: string };
    if (!res.ok) throw new Error(body.error ?? `bridge call failed with status ${res.status}`);
    if (typeof body.error === "string") throw new Error(body.error);
    return body.result === undefined ? null : body.result;
  });
}

// Subscribes to an event by name ("*": every event); returns the function that ends it.
export function On(name: string, handler: EventHandler): () => void {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  set.add(handler);
  ensureEventStream();
  return () => {
    handlers.get(name)?.delete(handler);
  };
}

function windowRequest(what: string) {
  nativeHandler()?.postMessage(JSON.stringify({ window: what }));
}

// The page's own window (main window only).
export const AppWindow = {
  hide: () => windowRequest("hide"),
  minimise: () => windowRequest("minimise"),
  toggleMaximise: () => windowRequest("toggleMaximise"),
  // Quits Velto as the tray's "Quit Velto" does (closing the window only hides it).
  quit: () => windowRequest("quit"),
};

// Opens an http(s) address in the default browser.
export function OpenURL(url: string) {
  const native = nativeHandler();
  if (native) native.postMessage(JSON.stringify({ openUrl: url }));
  else if (typeof window !== "undefined") window.open(url, "_blank", "noopener");
}

// Regions marked with the style property --velto-drag: drag move the window; controls inside
// them set it to no-drag.
if (typeof window !== "undefined") {
  window.addEventListener("mousedown", (e: MouseEvent) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !nativeHandler()) return;
    const value = getComputedStyle(e.target).getPropertyValue("--velto-drag").trim();
    if (value === "drag") {
      e.preventDefault();
      windowRequest("drag");
    }
  });
}
