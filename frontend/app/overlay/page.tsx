"use client";

// The recording overlay's first page: a black pill; the waveform and states come later.
export default function OverlayPage() {
  return (
    <div className="flex h-screen w-screen items-center justify-center bg-transparent">
      <div className="h-10 w-[100px] rounded-full bg-black" />
    </div>
  );
}
