// The product's web site: the update dialog offers its home page for a manual download and its
// changelog. Its address is a build option (CMake's VELTO_SITE_URL, handed to the web build as
// NEXT_PUBLIC_VELTO_SITE_URL); a build without one offers neither link.

export interface SiteLinks {
  home: string;
  changelog: string;
}

// The site's two pages from its configured address; null when none is configured or it is not
// an https address.
export function siteLinks(configured: string | undefined): SiteLinks | null {
  const text = (configured ?? "").trim();
  if (text === "") return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.username !== "" || url.password !== "") return null;
  url.search = "";
  url.hash = "";
  const home = url.href;
  return { home, changelog: `${home.replace(/\/+$/, "")}/changelog` };
}

// The build's site (the variable is written out here so that the web build puts its value in).
export const SITE = siteLinks(process.env.NEXT_PUBLIC_VELTO_SITE_URL);
