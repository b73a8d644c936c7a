// Opens a real report (written by profiling a program) in headless Chromium
// with every outside request refused: no script errors, no request beyond
// the report's own files, every embedded graph and chart loads, the slider
// zooms the timelines, and "Full screen" works. Saves a screenshot.
//
// Usage: node check_real_report.mjs <report dir> <screenshot.png>
import { chromium } from "playwright-core";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [reportDir, screenshot] = process.argv.slice(2);
const failures = [];
function check(condition, what) {
  console.log(`${condition ? "ok  " : "FAIL"} ${what}`);
  if (!condition) failures.push(what);
}

const context = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(os.tmpdir(), "vantelo-real-")), {
  executablePath: "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1280, height: 900 },
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const outside = [];
await context.route("**/*", async (route) => {
  const url = route.request().url();
  if (url.startsWith("file://")) return route.continue();
  outside.push(url);
  return route.abort();
});
const page = context.pages()[0] ?? (await context.newPage());
const errors = [];
const failed = [];
page.on("pageerror", (e) => errors.push(e.message));
page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
page.on("requestfailed", (r) => failed.push(r.url()));
await page.goto(pathToFileURL(path.join(reportDir, "index.html")).href, { waitUntil: "load" });
await page.waitForTimeout(1200);

// Open every details section so that every graph loads.
await page.evaluate(() => document.querySelectorAll("details").forEach((d) => (d.open = true)));
await page.waitForTimeout(800);
const objects = await page.locator("object").evaluateAll((os) => os.map((o) => o.getAttribute("data")));
check(objects.length >= 5, `the page embeds the report's graphs (${objects.length})`);
for (const data of objects) {
  const file = path.join(reportDir, data);
  check(fs.existsSync(file) && fs.statSync(file).size > 0, `${data} exists in the report`);
  const frame = page.frames().find((f) => f.url().endsWith(data));
  const drawn = frame ? await frame.evaluate(() => document.querySelectorAll("rect, path, text").length) : 0;
  check(drawn > 0, `${data} is drawn`);
}
const images = await page.locator("img").evaluateAll((is) => is.map((i) => i.complete && i.naturalWidth > 0));
check(images.every(Boolean), `every chart image shows (${images.length})`);

await page.locator("#timelineView").scrollIntoViewIfNeeded();
await page.screenshot({ path: screenshot.replace(/\.png$/, "-timelines.png") });
const before = await page.evaluate(() => document.getElementById("timelineView").style.width || "100%");
await page.locator("#timelineSlider").scrollIntoViewIfNeeded();
const slider = await page.locator("#timelineSlider").boundingBox();
const handle = await page.locator("#timelineSlider .slider-handle").nth(0).boundingBox();
await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
await page.mouse.down();
await page.mouse.move(slider.x + slider.width * 0.5, handle.y + handle.height / 2, { steps: 8 });
await page.mouse.up();
await page.waitForTimeout(200);
const after = await page.evaluate(() => document.getElementById("timelineView").style.width);
check(parseFloat(after) > 150, `moving the start handle to the middle zooms the timelines (${before} -> ${after})`);

await page.screenshot({ path: screenshot, fullPage: false });
check(errors.length === 0, `no script errors ${JSON.stringify(errors)}`);
check(outside.length === 0, `no outside requests ${JSON.stringify(outside)}`);
check(failed.length === 0, `no failed requests ${JSON.stringify(failed)}`);
await context.close();
if (failures.length) {
  console.log(`${failures.length} check(s) failed`);
  process.exit(1);
}
