"use client";

import * as DialogPrimitive from "@radix-ui/react-dialog";
import { XIcon } from "lucide-react";
import * as React from "react";
import { cn } from "@/lib/utils";

export const Dialog = DialogPrimitive.Root;
export const DialogTrigger = DialogPrimitive.Trigger;
export const DialogClose = DialogPrimitive.Close;

// The black 80 % backdrop of dialogs and sheets.
export function Backdrop() {
  return <DialogPrimitive.Overlay className="fixed inset-0 z-50 bg-black/80" />;
}

// A ref for a dialog's content box, centred by its classes (top-1/2, -translate-y-1/2): once
// shown it keeps its top edge where the centring put it while its content changes height (a
// search that narrows a list, a result that appears), so that what is under the pointer stays
// put; it moves up only as far as content that grows would otherwise leave the window, and is
// centred again when the window changes size.
export function steadyTop(node: HTMLElement | null) {
  if (!node) return;
  const margin = 16;
  let top: number | null = null;
  const place = () => {
    // The layout height: a scale animation of the content does not count.
    const height = node.offsetHeight;
    const room = window.innerHeight;
    top ??= Math.max(0, (room - height) / 2);
    node.style.top = `${Math.max(0, Math.min(top, room - margin - height))}px`;
    node.style.translate = "-50% 0";
  };
  const recentre = () => {
    top = null;
    place();
  };
  place();
  const observer = new ResizeObserver(place);
  observer.observe(node);
  window.addEventListener("resize", recentre);
  return () => {
    observer.disconnect();
    window.removeEventListener("resize", recentre);
  };
}

export function DialogContent({
  className,
  children,
  ...props
}: React.ComponentProps<typeof DialogPrimitive.Content>) {
  return (
    <DialogPrimitive.Portal>
      <Backdrop />
      <DialogPrimitive.Content
        ref={steadyTop}
        className={cn(
          "fixed top-1/2 left-1/2 z-50 grid w-full max-w-lg -translate-x-1/2 -translate-y-1/2 gap-4 rounded-2xl border bg-background p-6 shadow-lg",
          className,
        )}
        {...props}
      >
        {children}
        <DialogPrimitive.Close className="absolute top-4 right-4 rounded-sm opacity-70 hover:opacity-100 focus-visible:ring-2 focus-visible:ring-ring">
          <XIcon className="size-4" />
          <span className="sr-only">Close</span>
        </DialogPrimitive.Close>
      </DialogPrimitive.Content>
    </DialogPrimitive.Portal>
  );
}

export function DialogHeader({ className, ...props }: React.HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("flex flex-col gap-1.5 text-center sm:text-left", className)} {...props} />;
}

export function DialogFooter({ className, ...props }: React.HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("flex flex-col-reverse gap-2 sm:flex-row sm:justify-end", className)} {...props} />;
}

export function DialogTitle({ className, ...props }: React.ComponentProps<typeof DialogPrimitive.Title>) {
  return <DialogPrimitive.Title className={cn("text-lg font-semibold", className)} {...props} />;
}

export function DialogDescription({
  className,
  ...props
}: React.ComponentProps<typeof DialogPrimitive.Description>) {
  return <DialogPrimitive.Description className={cn("text-sm text-muted-foreground", className)} {...props} />;
}
