"use client";

import dynamic from "next/dynamic";

// The main window's page runs in the window only; until its module is ready a plain block in
// the background colour shows.
const MainPage = dynamic(() => import("@/components/main-page"), {
  ssr: false,
  loading: () => <div className="fixed inset-0 bg-background" />,
});

export default function Page() {
  return <MainPage />;
}
