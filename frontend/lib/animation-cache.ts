// The personality animations, downloaded once per page and handed out as local object addresses
// so every tile and card shows the same bytes. Pictures use the plain address until the object
// address is known. What is kept are the files' bytes; the decoded frames (tens of megabytes for
// an animation) are the web view's, and are let go as soon as no picture on the screen shows them
// (releasePicture, useOnScreen).
import { type RefObject, useEffect, useState } from "react";
import { TILES, animationOf } from "./personalize";

const ready = new Map<string, string>();
const pending = new Map<string, Promise<string>>();

type Fetcher = (url: string) => Promise<Response>;
let fetcher: Fetcher = (url) => fetch(url);
let makeObjectUrl: (blob: Blob) => string = (blob) => URL.createObjectURL(blob);

// For tests: replaces the download and the object addresses, and forgets what was cached.
export function resetAnimationCache(f?: Fetcher, objectUrl?: (blob: Blob) => string) {
  ready.clear();
  pending.clear();
  if (f) fetcher = f;
  if (objectUrl) makeObjectUrl = objectUrl;
}

// The object address already made for `url`, if any.
export const cachedAnimation = (url: string) => ready.get(url);

// Resolves to the object address of `url`; a download already under way is shared, and a
// failed one gives the plain address (and is tried again on the next request).
export function getCachedAnimation(url: string): Promise<string> {
  const known = ready.get(url);
  if (known) return Promise.resolve(known);
  const running = pending.get(url);
  if (running) return running;
  const job = (async () => {
    try {
      const res = await fetcher(url);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const objectUrl = makeObjectUrl(await res.blob());
      ready.set(url, objectUrl);
      return objectUrl;
    } catch (err) {
      // Handled: the plain address serves the picture instead.
      console.warn(`Could not cache animation ${url}: ${err instanceof Error ? err.message : String(err)}`);
      return url;
    } finally {
      pending.delete(url);
    }
  })();
  pending.set(url, job);
  return job;
}

// The address a picture should use for `url` now: the object address once made.
export function useCachedAnimation(url: string): string {
  const [src, setSrc] = useState(() => ready.get(url) ?? url);
  useEffect(() => {
    let alive = true;
    setSrc(ready.get(url) ?? url);
    getCachedAnimation(url).then((s) => {
      if (alive) setSrc(s);
    });
    return () => {
      alive = false;
    };
  }, [url]);
  return src;
}

let prefetchScheduled = false;

// Requests the five personality animations once the page is idle (after 2 s where the browser
// has no idle notification). Once per page.
export function prefetchPersonalityAnimations() {
  if (prefetchScheduled || typeof window === "undefined") return;
  prefetchScheduled = true;
  const run = () => {
    for (const t of TILES) void getCachedAnimation(animationOf(t.id));
  };
  if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(run);
  else window.setTimeout(run, 2000);
}

// A ref for a picture that lets the web view free its decoded frames as soon as the element
// leaves the page: an element taken out keeps its picture until the script engine collects it,
// which may be long after, and meanwhile the frames stay in memory. (The ref is let go just
// before the element is taken out, and also when it is merely attached again: the picture is
// dropped once the element is out of the document.)
export function releasePicture(img: HTMLImageElement | null) {
  if (!img) return;
  return () =>
    queueMicrotask(() => {
      if (!img.isConnected) img.removeAttribute("src");
    });
}

// Whether the element is on the screen: inside the window and not scrolled out of view by the
// scrollers around it. True until known, and where the browser cannot tell.
export function useOnScreen(ref: RefObject<Element | null>): boolean {
  const [shown, setShown] = useState(true);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((entries) => {
      const last = entries[entries.length - 1];
      if (last) setShown(last.isIntersecting);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return shown;
}
