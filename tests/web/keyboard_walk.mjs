// Keyboard and console checks shared by the view tests.

// Presses Tab up to `max` times from the top of the page and returns every element that took
// the focus, in order, with its role and its accessible name as a screen reader would read it
// (aria-label, aria-labelledby, a <label>, its text, its title or placeholder), until the focus
// comes back to the first one.
export async function tabWalk(page, max = 60) {
  await page.evaluate(() => {
    if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
  });
  const seen = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press("Tab");
    const info = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      if (!el.dataset.walkId) el.dataset.walkId = String(Math.random());
      const byIds = (ids) =>
        ids
          .split(/\s+/)
          .map((id) => document.getElementById(id)?.innerText ?? "")
          .join(" ");
      const label = el.id ? document.querySelector(`label[for="${CSS.escape(el.id)}"]`)?.innerText : "";
      const name =
        el.getAttribute("aria-label") ||
        (el.getAttribute("aria-labelledby") && byIds(el.getAttribute("aria-labelledby"))) ||
        label ||
        el.innerText ||
        el.getAttribute("title") ||
        el.getAttribute("placeholder") ||
        "";
      return { key: el.dataset.walkId, role: el.getAttribute("role") ?? el.tagName.toLowerCase(), name: name.trim() };
    });
    if (!info) continue;
    if (seen.length > 0 && info.key === seen[0].key) break;
    seen.push(info);
  }
  return seen.map(({ role, name }) => ({ role, name }));
}

// Collects the text of every console error of the page.
export function consoleErrors(page) {
  const errors = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") errors.push(msg.text());
  });
  return errors;
}
