// A control's title is shown by the web view as the desktop's own tooltip, which a press hides
// only until the pointer moves again, however little: over the pressed control it would come
// back at once and stay until the pointer left. So a press takes the title away from the
// control (and the tooltip with it) until the pointer has left the control.

// Installs the behaviour on `doc`; answers a function that removes it.
export function pressHidesTitles(doc: Document): () => void {
  const onPress = (e: Event) => {
    const target = e.target instanceof Element ? e.target : null;
    const titled = target?.closest("[title]");
    if (!titled) return;
    const title = titled.getAttribute("title") ?? "";
    titled.removeAttribute("title");
    titled.addEventListener(
      "pointerleave",
      // A title the page gave the control meanwhile is kept.
      () => {
        if (!titled.hasAttribute("title")) titled.setAttribute("title", title);
      },
      { once: true },
    );
  };
  doc.addEventListener("pointerdown", onPress, true);
  return () => doc.removeEventListener("pointerdown", onPress, true);
}
