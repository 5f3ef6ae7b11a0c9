"use client";

import { useEffect, useRef, useState } from "react";
import { TILES, gridTracks, posterOf, videoSourcesOf, type Tile } from "@/lib/personalize";
import { cn } from "@/lib/utils";
import { playableSource, useCachedVideo } from "@/lib/video-cache";

// Copies each new frame of a playing video into the canvas laid over it, as part of the page's
// next drawing. WebKitGTK drawing pages on the processor, as Velto's windows do, was seen to
// leave a playing video's picture standing while its time went on, while a canvas drawn into
// from an animation frame is repainted like any drawing; elsewhere the canvas shows the same
// frames the video would. Animation frames stop while the window is hidden.
function useFrameCopy(
  video: React.RefObject<HTMLVideoElement | null>,
  canvas: React.RefObject<HTMLCanvasElement | null>,
  key: string,
) {
  useEffect(() => {
    const v = video.current;
    const c = canvas.current;
    const context = c?.getContext("2d");
    if (!v || !c || !context) return;
    let shown = -1;
    let request = 0;
    const copy = () => {
      request = requestAnimationFrame(copy);
      if (v.readyState < HTMLMediaElement.HAVE_CURRENT_DATA || v.videoWidth === 0 || v.currentTime === shown) return;
      // The part of the frame that object-fit: cover would show in the box, at the video's own
      // resolution: the box scales it.
      const scale = Math.max(c.clientWidth / v.videoWidth, c.clientHeight / v.videoHeight) || 1;
      const width = Math.max(1, Math.min(v.videoWidth, Math.round(c.clientWidth / scale)));
      const height = Math.max(1, Math.min(v.videoHeight, Math.round(c.clientHeight / scale)));
      if (c.width !== width || c.height !== height) {
        c.width = width;
        c.height = height;
      }
      context.drawImage(v, (v.videoWidth - width) / 2, (v.videoHeight - height) / 2, width, height, 0, 0, width, height);
      shown = v.currentTime;
    };
    request = requestAnimationFrame(copy);
    return () => cancelAnimationFrame(request);
  }, [video, canvas, key]);
}

// A personality's looping, silent video over its poster, played once shown. Its sources
// come in the order the page should try them (WebM, then MP4); the one the page plays is taken
// from the page's cache once downloaded, and the element is made anew then so that it picks its
// source again. A source that will not load gives way to the next; a refused play (no decoder,
// an autoplay rule) leaves the poster showing. Its frames are shown through a canvas (see
// useFrameCopy).
function PersonalityVideo({
  personality,
  autoPlay,
  ...rest
}: { personality: string; autoPlay: boolean } & React.VideoHTMLAttributes<HTMLVideoElement>) {
  const chosen = playableSource(personality);
  const cached = useCachedVideo(chosen?.src);
  const sources = videoSourcesOf(personality).map((s) =>
    s.src === chosen?.src && cached ? { ...s, src: cached } : s,
  );
  const key = sources.map((s) => s.src).join(" ");
  const video = useRef<HTMLVideoElement>(null);
  const frames = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    video.current?.play().catch(() => {});
  }, [key]);
  useFrameCopy(video, frames, key);
  return (
    <>
      <video
        key={key}
        ref={video}
        data-video={chosen?.src ?? ""}
        muted
        loop
        playsInline
        autoPlay={autoPlay}
        preload="auto"
        tabIndex={-1}
        aria-hidden
        className="absolute inset-0 size-full object-cover"
        {...rest}
      >
        {sources.map((s) => (
          <source key={s.type} src={s.src} type={s.type} />
        ))}
      </video>
      <canvas
        key={`frames ${key}`}
        ref={frames}
        aria-hidden
        data-frames
        className="pointer-events-none absolute inset-0 size-full"
      />
    </>
  );
}

const shade = "linear-gradient(to top, rgba(0,0,0,0.6) 0%, rgba(0,0,0,0.3) 40%, transparent 100%)";

function PersonalityTile({
  tile,
  focused,
  selected,
  onSelect,
  onHover,
}: {
  tile: Tile;
  focused: boolean;
  selected: boolean;
  onSelect: () => void;
  onHover: (on: boolean) => void;
}) {
  const active = focused || selected;
  return (
    <button
      type="button"
      aria-pressed={selected}
      aria-label={`${tile.title}: ${tile.subtitle}`}
      data-testid={`tile-${tile.id}`}
      data-selected={selected}
      onClick={onSelect}
      onMouseEnter={() => onHover(true)}
      onMouseLeave={() => onHover(false)}
      className={cn(
        "relative h-full min-w-0 overflow-hidden rounded-lg bg-muted text-left outline-none transition-all duration-300",
        "focus-visible:ring-2 focus-visible:ring-blue-500 focus-visible:ring-offset-2 focus-visible:ring-offset-background",
        selected && "ring-2 ring-blue-500",
      )}
    >
      {/* eslint-disable-next-line @next/next/no-img-element */}
      <img src={posterOf(tile.id)} alt="" className="absolute inset-0 size-full object-cover" draggable={false} />
      {active && <PersonalityVideo personality={tile.id} autoPlay />}
      <div className="absolute inset-x-0 bottom-0 flex flex-col gap-0.5 p-2" style={{ background: shade }}>
        <span className="truncate text-lg font-semibold text-white">{tile.title}</span>
        <span className="truncate text-xs text-white/70">{tile.subtitle}</span>
      </div>
    </button>
  );
}

// The strip of five personality tiles: the selected tile (else the one under the pointer)
// takes the wide column.
export function PersonalityGrid({
  selected,
  onSelect,
  label,
}: {
  selected: string | null;
  onSelect: (id: string) => void;
  label: string;
}) {
  const [hovered, setHovered] = useState<number | null>(null);
  const selectedIndex = TILES.findIndex((t) => t.id === selected);
  const focused = selectedIndex >= 0 ? selectedIndex : hovered;
  const tracks = gridTracks(TILES.length, focused);
  return (
    <div
      role="group"
      aria-label={label}
      data-testid="personality-grid"
      className="grid size-full gap-1"
      style={{
        gridTemplateColumns: tracks.columns,
        gridTemplateRows: tracks.rows,
        transition: "grid-template-columns 0.4s ease, grid-template-rows 0.4s ease",
      }}
    >
      {TILES.map((tile, i) => (
        <PersonalityTile
          key={tile.id}
          tile={tile}
          focused={focused === i}
          selected={selectedIndex === i}
          onSelect={() => onSelect(tile.id)}
          onHover={(on) => setHovered((h) => (on ? i : h === i ? null : h))}
        />
      ))}
    </div>
  );
}

// A personality's poster with its video laid over it while it autoplays or the pointer is on it.
export function PersonalityMedia({
  personality,
  autoPlay,
  className,
}: {
  personality: string;
  autoPlay: boolean;
  className?: string;
}) {
  const [pointer, setPointer] = useState(false);
  const playing = autoPlay || pointer;
  return (
    <div
      className={cn("relative overflow-hidden", className)}
      onMouseEnter={() => setPointer(true)}
      onMouseLeave={() => setPointer(false)}
      data-testid="personality-media"
    >
      {/* eslint-disable-next-line @next/next/no-img-element */}
      <img src={posterOf(personality)} alt="" className="absolute inset-0 size-full object-cover" draggable={false} />
      {playing && (
        <PersonalityVideo
          personality={personality}
          autoPlay={autoPlay}
          disablePictureInPicture
          controlsList="nodownload nofullscreen noremoteplayback"
        />
      )}
    </div>
  );
}
