// Ctrl+A in the main window. In a field it selects the field's text, as everywhere. Outside
// one, the page's own words are not selected: when the selection (or the caret a click left)
// is inside a text the user may copy (a transcript, a path: an element marked select-text), the
// shortcut selects that text alone; otherwise it selects nothing.

const SELECTABLE = ".select-text";

function isEditable(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return true;
  return el instanceof HTMLElement && el.isContentEditable;
}

function elementOf(node: Node | null): Element | null {
  if (!node) return null;
  return node instanceof Element ? node : node.parentElement;
}

// Handles a keydown; answers whether it was the select-all shortcut outside a field.
export function handleSelectAll(event: KeyboardEvent, doc: Document = document): boolean {
  const isSelectAll =
    (event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === "a";
  if (!isSelectAll) return false;
  if (isEditable(event.target instanceof Element ? event.target : null) || isEditable(doc.activeElement)) {
    return false;
  }
  event.preventDefault();
  const selection = doc.getSelection();
  if (!selection) return true;
  const region = elementOf(selection.anchorNode)?.closest(SELECTABLE) ?? null;
  if (region) {
    selection.selectAllChildren(region);
  } else {
    selection.removeAllRanges();
  }
  return true;
}
