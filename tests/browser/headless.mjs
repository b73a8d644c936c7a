// What the browser checks share: Chromium launched headless on a profile of
// its own, a check() that prints one "ok" or "FAIL" line a check and keeps
// count, and finish(), which closes the browser, removes the profile, prints
// the counts and exits non-zero when a check failed.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

let passed = 0;
let failed = 0;

export function check(condition, what, detail = "") {
  if (condition) {
    passed++;
    console.log(`ok   ${what}`);
  } else {
    failed++;
    console.log(`FAIL ${what}${detail === "" ? "" : ` ${detail}`}`);
  }
}

export function near(a, b, tolerance = 0.05) {
  return Math.abs(a - b) <= tolerance;
}

// A browser context on a fresh temporary profile named after `profilePrefix`,
// with the browser's own background traffic (updates, sync) turned off.
export async function launch(profilePrefix, viewport) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), profilePrefix));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return { context, profile };
}

// Lets only local files load; every other address is refused and listed in
// the array returned.
export async function refuseOutsideRequests(context) {
  const outside = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith("file:")) return route.continue();
    outside.push(url);
    return route.abort();
  });
  return outside;
}

export async function finish({ context, profile }) {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}
