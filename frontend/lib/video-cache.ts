// The personality videos, downloaded once per page and handed out as local object addresses so
// every tile and card plays the same bytes. Only the format the page can play is downloaded;
// media elements use the plain address until the object address is known.
import { useEffect, useState } from "react";
import { TILES, videoSourcesOf, type VideoSource } from "./personalize";

const ready = new Map<string, string>();
const pending = new Map<string, Promise<string>>();

type Fetcher = (url: string) => Promise<Response>;
let fetcher: Fetcher = (url) => fetch(url);
let makeObjectUrl: (blob: Blob) => string = (blob) => URL.createObjectURL(blob);

// Whether this page's media elements can play a type, as they answer it themselves.
type Player = (type: string) => boolean;
let probe: HTMLVideoElement | null = null;
let player: Player = (type) => {
  probe ??= document.createElement("video");
  return probe.canPlayType(type) !== "";
};

// For tests: replaces the download, the object addresses and the media elements' answer, and
// forgets what was cached.
export function resetVideoCache(f?: Fetcher, objectUrl?: (blob: Blob) => string, canPlay?: Player) {
  ready.clear();
  pending.clear();
  if (f) fetcher = f;
  if (objectUrl) makeObjectUrl = objectUrl;
  if (canPlay) player = canPlay;
}

// The first of a personality's sources this page can play; none when it can play neither (the
// poster then stays).
export function playableSource(id: string): VideoSource | undefined {
  if (typeof document === "undefined") return undefined;
  return videoSourcesOf(id).find((s) => player(s.type));
}

// The object address already made for `url`, if any.
export const cachedVideo = (url: string) => ready.get(url);

// Resolves to the object address of `url`; a download already under way is shared, and a
// failed one gives the plain address (and is tried again on the next request).
export function getCachedVideo(url: string): Promise<string> {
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
      // Handled: the plain address serves the media element instead.
      console.warn(`Could not cache video ${url}: ${err instanceof Error ? err.message : String(err)}`);
      return url;
    } finally {
      pending.delete(url);
    }
  })();
  pending.set(url, job);
  return job;
}

// The address a media element should use for `url` now: the object address once made.
export function useCachedVideo(url: string | undefined): string | undefined {
  const [src, setSrc] = useState(() => (url === undefined ? undefined : (ready.get(url) ?? url)));
  useEffect(() => {
    let alive = true;
    setSrc(url === undefined ? undefined : (ready.get(url) ?? url));
    if (url !== undefined) {
      getCachedVideo(url).then((s) => {
        if (alive) setSrc(s);
      });
    }
    return () => {
      alive = false;
    };
  }, [url]);
  return src;
}

let prefetchScheduled = false;

// Requests the five personality videos, each in the format the page plays, once the page is
// idle (after 2 s where the browser has no idle notification). Once per page.
export function prefetchPersonalityVideos() {
  if (prefetchScheduled || typeof window === "undefined") return;
  prefetchScheduled = true;
  const run = () => {
    for (const t of TILES) {
      const source = playableSource(t.id);
      if (source) void getCachedVideo(source.src);
    }
  };
  if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(run);
  else window.setTimeout(run, 2000);
}
