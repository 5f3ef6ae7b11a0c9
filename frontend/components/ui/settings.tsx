import * as React from "react";
import { cn } from "@/lib/utils";

// The layout of the settings and model pages: sections with a header, groups of rows, rows with
// a title, a description and their control.
export function Section({ className, ...props }: React.ComponentProps<"section">) {
  return <section className={cn("flex flex-col gap-3", className)} {...props} />;
}

export function SectionHeader({ title, description }: { title: string; description?: string }) {
  return (
    <div className="flex flex-col gap-1">
      <h2 className="text-lg font-semibold">{title}</h2>
      {description && <p className="text-sm text-muted-foreground">{description}</p>}
    </div>
  );
}

export function SettingsGroup({ className, ...props }: React.HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("divide-y rounded-2xl border bg-card", className)} {...props} />;
}

export function SettingsRow({
  title,
  description,
  vertical,
  children,
  className,
}: {
  title: string;
  description?: string;
  vertical?: boolean;
  children?: React.ReactNode;
  className?: string;
}) {
  return (
    <div className={cn("flex gap-4 p-4", vertical ? "flex-col" : "items-center justify-between", className)}>
      <div className="flex min-w-0 flex-col gap-0.5">
        <span className="text-sm font-medium">{title}</span>
        {description && <span className="text-xs text-muted-foreground">{description}</span>}
      </div>
      {children}
    </div>
  );
}

// A label on the left and a value on the right; a missing value shows a dash.
export function KeyValueRow({ label, value }: { label: string; value?: React.ReactNode }) {
  const missing = value === undefined || value === null || value === "";
  return (
    <div className="flex items-center justify-between gap-4 py-1.5 text-sm">
      <span className="text-muted-foreground">{label}</span>
      <span>{missing ? "\u2014" : value}</span>
    </div>
  );
}
