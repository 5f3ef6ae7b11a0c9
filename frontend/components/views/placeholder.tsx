// A view whose content is built separately; until then it names itself.
export function PendingView({ title }: { title: string }) {
  return (
    <div className="flex h-full flex-col gap-2 p-8">
      <h1 className="text-2xl font-semibold tracking-tight">{title}</h1>
    </div>
  );
}
