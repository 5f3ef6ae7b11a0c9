"use client";

import { useRef, useState } from "react";
import { TILES, animationOf, gridTracks, posterOf, type Tile } from "@/lib/personalize";
import { cn } from "@/lib/utils";
import { releasePicture, useCachedAnimation, useOnScreen } from "@/lib/animation-cache";

// A personality's looping animation, laid over its poster while shown: an animated picture that
// the web view decodes and draws itself, from the page's cached copy. No media player is made,
// torn down or seeked for it, so choosing personalities quickly cannot stall the page. Its frames
// are decoded as they are drawn ("sync"): decoded ahead on the web view's decoding thread, the
// frames of an animation that was switched away stayed in memory, hundreds of megabytes after a
// few minutes of choosing personalities; decoded as drawn, they go with the picture.
function PersonalityAnimation({ personality }: { personality: string }) {
  const src = useCachedAnimation(animationOf(personality));
  const [failed, setFailed] = useState<string | null>(null);
  return (
    // eslint-disable-next-line @next/next/no-img-element
    <img
      ref={releasePicture}
      decoding="sync"
      src={src}
      alt=""
      aria-hidden
      data-animation={animationOf(personality)}
      className="absolute inset-0 size-full object-cover"
      draggable={false}
      // One that does not load leaves the poster showing.
      style={failed === src ? { visibility: "hidden" } : undefined}
      onError={() => setFailed(src)}
    />
  );
}

// A personality's poster: the first picture of its animation, still.
export function PersonalityPoster({ personality, className }: { personality: string; className?: string }) {
  return (
    // eslint-disable-next-line @next/next/no-img-element
    <img
      ref={releasePicture}
      src={posterOf(personality)}
      alt=""
      className={cn("size-full object-cover", className)}
      draggable={false}
    />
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
  const self = useRef<HTMLButtonElement>(null);
  const onScreen = useOnScreen(self);
  return (
    <button
      ref={self}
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
      <PersonalityPoster personality={tile.id} className="absolute inset-0" />
      {active && onScreen && <PersonalityAnimation personality={tile.id} />}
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

// A personality's poster with its animation laid over it while it plays by itself or the pointer
// is on it, and is on the screen.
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
  const self = useRef<HTMLDivElement>(null);
  const onScreen = useOnScreen(self);
  const playing = (autoPlay || pointer) && onScreen;
  return (
    <div
      ref={self}
      className={cn("relative overflow-hidden", className)}
      onMouseEnter={() => setPointer(true)}
      onMouseLeave={() => setPointer(false)}
      data-testid="personality-media"
    >
      <PersonalityPoster personality={personality} className="absolute inset-0" />
      {playing && <PersonalityAnimation personality={personality} />}
    </div>
  );
}
