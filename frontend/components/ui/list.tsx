import * as React from "react";
import { cn } from "@/lib/utils";

// A rounded, divided list whose items highlight on hover or when selected.
export function List({ className, small, ...props }: React.HTMLAttributes<HTMLUListElement> & { small?: boolean }) {
  return (
    <ul
      className={cn("divide-y overflow-hidden border", small ? "rounded-2xl" : "rounded-4xl", className)}
      {...props}
    />
  );
}

export function ListItem({ className, selected, ...props }: React.HTMLAttributes<HTMLLIElement> & { selected?: boolean }) {
  return (
    <li
      data-selected={selected}
      className={cn("px-4 py-3 transition-colors hover:bg-muted", selected && "bg-muted", className)}
      {...props}
    />
  );
}
