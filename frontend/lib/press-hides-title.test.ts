// A press takes a control's title (the desktop's tooltip) away until the pointer leaves it.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { pressHidesTitles } from "./press-hides-title";

let remove: () => void;
beforeEach(() => {
  document.body.innerHTML = `
    <button id="max" title="Maximize"><svg id="glyph"><path /></svg></button>
    <button id="plain">Plain</button>`;
  remove = pressHidesTitles(document);
});
afterEach(() => remove());

const press = (id: string) =>
  document.getElementById(id)!.dispatchEvent(new Event("pointerdown", { bubbles: true }));
const leave = (id: string) => document.getElementById(id)!.dispatchEvent(new Event("pointerleave"));
const title = () => document.getElementById("max")!.getAttribute("title");

describe("a press hides the title", () => {
  it.each([
    ["on the control", "max"],
    ["on its glyph", "glyph"],
  ])("pressed %s: gone until the pointer leaves the control, then back", (_, id) => {
    press(id);
    expect(title()).toBeNull();
    leave("max");
    expect(title()).toBe("Maximize");
  });

  it("keeps a title the page gave the control meanwhile", () => {
    press("max");
    document.getElementById("max")!.setAttribute("title", "Restore");
    leave("max");
    expect(title()).toBe("Restore");
  });

  it("leaves controls without a title alone, and stops when removed", () => {
    press("plain");
    expect(document.getElementById("plain")!.hasAttribute("title")).toBe(false);
    remove();
    press("max");
    expect(title()).toBe("Maximize");
  });
});
