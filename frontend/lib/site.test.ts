// The product's site as the build configures it, and the update dialog's links to it.
import { createElement } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { siteLinks } from "./site";

describe("site address", () => {
  it.each([
    ["https://velto.example", { home: "https://velto.example/", changelog: "https://velto.example/changelog" }],
    ["https://example.org/velto/", { home: "https://example.org/velto/", changelog: "https://example.org/velto/changelog" }],
    [" https://example.org/velto?x=1#top ", { home: "https://example.org/velto", changelog: "https://example.org/velto/changelog" }],
  ])("%s links its home and changelog", (configured, links) => {
    expect(siteLinks(configured)).toEqual(links);
  });

  it.each([[undefined], [""], ["  "], ["http://velto.example"], ["javascript:alert(1)"], ["velto.example"], ["https://user:pw@velto.example"]])(
    "%j offers no site",
    (configured) => {
      expect(siteLinks(configured)).toBeNull();
    },
  );
});

describe("update dialog", () => {
  afterEach(async () => {
    const { cleanup } = await import("@testing-library/react");
    cleanup();
    vi.unstubAllEnvs();
    vi.restoreAllMocks();
    vi.resetModules();
  });

  // The dialog of a build made with `site` (or without one), showing the offer or a failure.
  async function dialog(site: string, error: string) {
    if (site) vi.stubEnv("NEXT_PUBLIC_VELTO_SITE_URL", site);
    vi.resetModules();
    const { UpdateDialog } = await import("@/components/update-offer");
    const { render, screen } = await import("@testing-library/react");
    const props = { open: true, onClose: () => {}, version: "9.9.9", updating: false, progress: 0, status: "" };
    render(createElement(UpdateDialog, { ...props, error, onUpdate: () => {}, onRetry: () => {} }));
    return screen;
  }

  it("with a site, the changelog and the manual download open its pages", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    let screen = await dialog("https://velto.example", "");
    screen.getByRole("button", { name: "View changelog" }).click();
    expect(open).toHaveBeenLastCalledWith("https://velto.example/changelog", "_blank", "noopener");
    const { cleanup } = await import("@testing-library/react");
    cleanup();
    screen = await dialog("https://velto.example", "update verification failed: bad signature");
    screen.getByRole("button", { name: "Download Manually" }).click();
    expect(open).toHaveBeenLastCalledWith("https://velto.example/", "_blank", "noopener");
  });

  it("without a site, neither is offered", async () => {
    let screen = await dialog("", "");
    expect(screen.queryByRole("button", { name: /changelog/i })).toBeNull();
    const { cleanup } = await import("@testing-library/react");
    cleanup();
    screen = await dialog("", "update verification failed: bad signature");
    expect(screen.queryByRole("button", { name: "Download Manually" })).toBeNull();
    expect(screen.getByRole("button", { name: "Try Again" })).toBeTruthy();
  });
});
