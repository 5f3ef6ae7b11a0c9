"use client";

import * as SwitchPrimitive from "@radix-ui/react-switch";
import * as React from "react";
import { cn } from "@/lib/utils";

// One look for every switch: "on" is the accent colour everywhere. A disabled switch is drawn
// hollow (an outlined track with a grey knob, or a faded accent when on), so that it is never
// taken for one that is merely off; it is announced as disabled too (the button is disabled).
export function Switch({ className, ...props }: React.ComponentProps<typeof SwitchPrimitive.Root>) {
  return (
    <SwitchPrimitive.Root
      className={cn(
        "peer inline-flex h-6 w-11 shrink-0 cursor-pointer items-center rounded-full border-2 border-transparent transition-colors outline-none focus-visible:ring-2 focus-visible:ring-ring",
        "data-[state=checked]:bg-accent data-[state=unchecked]:bg-gray-300 dark:data-[state=unchecked]:bg-noxen-600",
        "disabled:cursor-not-allowed data-[disabled]:data-[state=checked]:opacity-40",
        "data-[disabled]:data-[state=unchecked]:border-gray-300 data-[disabled]:data-[state=unchecked]:bg-transparent",
        "dark:data-[disabled]:data-[state=unchecked]:border-noxen-600 dark:data-[disabled]:data-[state=unchecked]:bg-transparent",
        className,
      )}
      {...props}
    >
      <SwitchPrimitive.Thumb
        className={cn(
          "pointer-events-none block size-5 rounded-full bg-white shadow-lg ring-0 transition-transform data-[state=checked]:translate-x-5 data-[state=unchecked]:translate-x-0",
          "data-[disabled]:data-[state=unchecked]:translate-x-0.5 data-[disabled]:data-[state=unchecked]:size-4 data-[disabled]:data-[state=unchecked]:bg-gray-300 data-[disabled]:data-[state=unchecked]:shadow-none",
          "dark:data-[disabled]:data-[state=unchecked]:bg-noxen-600",
        )}
      />
    </SwitchPrimitive.Root>
  );
}
