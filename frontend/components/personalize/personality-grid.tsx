"use client";

import { useEffect, useRef, useState } from "react";
import { TILES, gridTracks, posterOf, videoOf, type Tile } from "@/lib/personalize";
import { cn } from "@/lib/utils";
import { useCachedVideo } from "@/lib/video-cache";

// Plays a video element while `playing`, pauses it otherwise. A refused play (no decoder, an
// autoplay rule) leaves the poster showing.
function usePlayback(ref: React.RefObject<HTMLVideoElement | null>, playing: boolean, src: string) {
  useEffect(() => {
    const v = ref.current;
    if (!v) return;
    if (playing) v.play().catch(() => {});
    else v.pause();
  }, [ref, playing, src]);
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
  const src = useCachedVideo(videoOf(tile.id));
  const video = useRef<HTMLVideoElement>(null);
  usePlayback(video, active, src);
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
      {active && (
        <video
          ref={video}
          src={src}
          data-video={videoOf(tile.id)}
          muted
          loop
          playsInline
          autoPlay
          preload="auto"
          tabIndex={-1}
          aria-hidden
          className="absolute inset-0 size-full object-cover"
        />
      )}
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
  const src = useCachedVideo(videoOf(personality));
  const video = useRef<HTMLVideoElement>(null);
  const playing = autoPlay || pointer;
  usePlayback(video, playing, src);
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
        <video
          ref={video}
          src={src}
          data-video={videoOf(personality)}
          muted
          loop
          playsInline
          autoPlay={autoPlay}
          preload="auto"
          disablePictureInPicture
          controlsList="nodownload nofullscreen noremoteplayback"
          tabIndex={-1}
          aria-hidden
          className="absolute inset-0 size-full object-cover"
        />
      )}
    </div>
  );
}
