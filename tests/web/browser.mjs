// Debian's Chromium through playwright-core for the web tests, the harness's control endpoint,
// and screenshots kept as test artefacts.
import { mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

// Chromium with a fixed locale and time zone; `stageDir` holds the staged frontend's
// node_modules with playwright-core. `scrollbars`: scroll bars are drawn, as in a window (a
// headless browser hides them).
export async function launchBrowser(stageDir, { scrollbars = false } = {}) {
  const require = createRequire(join(stageDir, "package.json"));
  const { chromium } = require("playwright-core");
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    ignoreDefaultArgs: scrollbars ? ["--hide-scrollbars"] : [],
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--no-proxy-server",
    ],
  });
}

// The page asks for reduced motion, so entrances show their final state at once: with the page
// clock installed, animation frames only come when a test moves the clock on. `scale`: the
// device pixels a page pixel (2 on a scaled desktop).
export async function newPage(browser, viewport = { width: 1126, height: 768 }, { scale = 1 } = {}) {
  const context = await browser.newContext({
    locale: "en-US",
    timezoneId: "UTC",
    viewport,
    reducedMotion: "reduce",
    deviceScaleFactor: scale,
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  // No flow here expects one; a confirm that appears is accepted so the flow goes on.
  page.on("dialog", (d) => d.accept());
  return { context, page, problems };
}

// Sends one action to the harness's fake desktop edges; resolves to {status, body}.
export function control(url) {
  const base = new URL(url).origin;
  const token = new URL(url).searchParams.get("token");
  return async (action) => {
    const res = await fetch(`${base}/__harness/control`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Velto-Token": token },
      body: JSON.stringify(action),
    });
    return { status: res.status, body: await res.json().catch(() => null) };
  };
}

// Saves numbered screenshots under VELTO_ARTIFACTS_DIR (default: ./web-artifacts) in `name`.
// `settle`: milliseconds to let transitions end first (entrances are instant under reduced
// motion; a state that a timer ends soon is taken with 0).
export function screenshots(name) {
  const dir = join(process.env.VELTO_ARTIFACTS_DIR ?? join(process.cwd(), "web-artifacts"), name);
  mkdirSync(dir, { recursive: true });
  let n = 0;
  return async (page, what, { settle = 300 } = {}) => {
    n += 1;
    if (settle > 0) await page.waitForTimeout(settle);
    await page.screenshot({ path: join(dir, `${String(n).padStart(2, "0")}-${what}.png`) });
  };
}

// Polls `check` until it returns a truthy value or `ms` pass.
export async function until(check, what, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The box of an element once it has stopped moving (two reads 150 ms apart agree): after an
// entrance or a layout change has run its course.
export async function settledBox(locator, what = "the element's box") {
  let last = null;
  return until(async () => {
    const box = await locator.boundingBox();
    const same = box && last && ["x", "y", "width", "height"].every((k) => Math.abs(box[k] - last[k]) < 0.5);
    last = box;
    if (!same) await new Promise((r) => setTimeout(r, 150));
    return same ? box : null;
  }, `${what} to settle`);
}

// Makes the page talk to the harness as it does inside Velto's window: through a message
// handler (window.webkit.messageHandlers.velto) that this script provides before the page
// loads. Calls go on to the loopback bridge and events come from its stream, while what the
// page asks of its own window ({window: "drag" | "hide" | "minimise" | "toggleMaximise"}) and
// the addresses it opens ({openUrl}) are recorded; windowRequests(page) answers them.
export async function emulateWindow(page) {
  await page.addInitScript(() => {
    const token = new URLSearchParams(location.search).get("token") ?? sessionStorage.getItem("velto-test-token");
    if (token) sessionStorage.setItem("velto-test-token", token);
    const receive = (message) => window.__veltoBridge?.receive(JSON.stringify(message));
    const requests = [];
    window.__veltoWindowRequests = requests;
    let stream = null;
    window.webkit = {
      messageHandlers: {
        velto: {
          postMessage(text) {
            const msg = JSON.parse(text);
            if (typeof msg.callId !== "number") {
              requests.push(msg);
              return;
            }
            if (!stream) {
              stream = new EventSource(`/__bridge/events?token=${encodeURIComponent(token)}`);
              stream.onmessage = (e) => {
                const ev = JSON.parse(e.data);
                receive({ event: ev.name, data: ev.data });
              };
            }
            fetch("/__bridge/call", {
              method: "POST",
              headers: { "Content-Type": "application/json", "X-Velto-Token": token },
              body: JSON.stringify({ id: msg.id, args: msg.args }),
            })
              .then((res) => res.json())
              .then(
                (body) => receive({ callId: msg.callId, ...body }),
                (err) => receive({ callId: msg.callId, error: String(err) }),
              );
          },
        },
      },
    };
  });
}

// What the page asked of its window (and the addresses it opened) since it loaded.
export function windowRequests(page) {
  return page.evaluate(() => window.__veltoWindowRequests ?? []);
}
