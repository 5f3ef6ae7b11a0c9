// The product's web site: the update dialog offers its home page for a manual download and its
// changelog.
export const SITE_URL = "https://velto.app";
export const CHANGELOG_URL = `${SITE_URL}/changelog`;
