import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Joins class lists and resolves conflicting utility classes.
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
