// Opens a sample report page in headless Chromium with every outside request
// refused, and checks what a user would: the page loads without script errors
// or requests beyond its own files, every embedded graph shows, the slider's
// two handles zoom and shift the timelines while the headings stay in view,
// "Full screen" and the details toggles work, and the optional version check
// asks only its configured address.
//
// Usage: node check_report_page.mjs <offline report dir> <version-check report dir> <version-check url> <screenshot dir>
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { check, finish, launch, near } from "../headless.mjs";

const [offlineDir, versionDir, versionUrl, shotDir] = process.argv.slice(2);
if (!shotDir) {
  console.error("usage: check_report_page.mjs <offline dir> <version-check dir> <version-check url> <screenshot dir>");
  process.exit(2);
}
fs.mkdirSync(shotDir, { recursive: true });

const browser = await launch("vantelo-report-page-", { width: 1280, height: 900 });
const { context } = browser;

// Every request is seen here; only the page's own files may load, and the
// version-check address (answered here, never by the network) when it is on.
const outside = [];
const failedRequests = [];
let allowedUrl = null;
let versionRequests = 0;
await context.route("**/*", async (route) => {
  const url = route.request().url();
  if (url.startsWith("file://")) {
    await route.continue();
  } else if (allowedUrl !== null && url === allowedUrl) {
    versionRequests++;
    await route.fulfill({ status: 200, contentType: "application/json", body: '{"info":{"version":"2099.1.1"}}' });
  } else {
    outside.push(url);
    await route.abort();
  }
});

async function openPage(dir) {
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on("pageerror", (error) => errors.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(`console error: ${message.text()}`);
  });
  page.on("requestfailed", (request) => failedRequests.push(`${request.url()} (${request.failure()?.errorText})`));
  await page.goto(pathToFileURL(path.join(dir, "index.html")).href, { waitUntil: "load" });
  // loaded() runs at load and again after a second.
  await page.waitForTimeout(1300);
  return { page, errors };
}

async function checkGraphShows(data) {
  const frame = page.frames().find((f) => f.url() === new URL(data, page.url()).href);
  const root = frame ? await frame.evaluate(() => document.documentElement.localName) : null;
  check(root === "svg", `${data} is loaded as an SVG document`);
  const box = await page.locator(`object[data='${data}']`).boundingBox();
  check(box !== null && box.width > 100 && box.height > 20, `${data} is drawn (${box?.width}x${box?.height})`);
}

// ---- The offline page --------------------------------------------------
const { page, errors } = await openPage(offlineDir);
await page.screenshot({ path: path.join(shotDir, "01-top.png") });

check((await page.title()).startsWith("Vantelo Profiling Report ("), "title names the finish time");
check(
  (await page.locator("code").first().textContent()) === 'sample <job> & "friends"',
  "the job id shows its special characters as text",
);

// Every embedded graph shows: each object holds a loaded SVG document and has
// a size, each image has decoded.
const objects = await page.locator("object").elementHandles();
check(objects.length === 8, `eight embedded SVG objects (found ${objects.length})`);
for (const handle of objects) {
  const data = await handle.getAttribute("data");
  // The graphs are separate documents (file: pages cannot reach into each
  // other), so ask the browser's frame for each one.
  // A closed <details> holds its graph back until it is opened; those are
  // checked below, after opening.
  if (await handle.isVisible()) {
    await checkGraphShows(data);
  }
}
const images = await page.locator("img").evaluateAll((imgs) =>
  imgs.map((img) => ({ src: img.getAttribute("src"), ok: img.complete && img.naturalWidth > 0, h: img.height })),
);
check(images.length === 2, "the memory chart and one native-thread chart image");
for (const image of images) {
  const height = image.src === "performance/memory.svg" ? 120 : 288;
  check(image.ok && image.h === height, `${image.src} shows (height ${image.h})`);
}

// ---- The summary -------------------------------------------------------
const rows = async (id) =>
  page.locator(`#${id} tbody tr`).evaluateAll((trs) => trs.map((tr) => tr.innerText.replace(/\s+/g, " ").trim()));
const memoryRows = await rows("topMemoryAnywhere");
const timeRows = await rows("topTimeAnywhere");
check(memoryRows.length === 10, `ten of the eleven memory lines are listed (${memoryRows.length})`);
check(memoryRows[0].startsWith("job.py:100 load_part_0") && memoryRows[0].includes("11.0 MiB"),
      `the largest first, file relative to the program (${memoryRows[0]})`);
check(timeRows.length === 2 && timeRows[0].startsWith("json/decoder.py:353 raw_decode"),
      `time lines, the standard library shortened (${timeRows[0]})`);
// The program's own view: the standard library's work counts at the
// program's line that called it.
const memoryOwn = await rows("topMemory");
const timeOwn = await rows("topTime");
check(memoryOwn.length > 0 && memoryOwn.every((r) => r.startsWith("job.py:")),
      `the memory lines in your program are the program's (${memoryOwn[0]})`);
check(timeOwn.length > 0 && timeOwn.every((r) => r.startsWith("job.py:")),
      `the CPU lines in your program are the program's (${timeOwn[0]})`);
const headings = await page.locator(".top-tables h3").allInnerTexts();
check(JSON.stringify(headings) === JSON.stringify([
  "Top lines in your program by memory at the peak", "Top lines anywhere by memory at the peak",
  "Top lines in your program by CPU time", "Top lines anywhere by CPU time"]), `the four tables (${headings})`);
const summaryBox = await page.locator(".top-tables").boundingBox();
check(summaryBox.y + summaryBox.height < 900, `the summary fits the first screen (bottom at ${summaryBox.y + summaryBox.height})`);
check((await page.locator("#peakMemory").innerText()).includes("reached 3.29 s after the start"),
      "the peak says when it happened");
await page.locator("#topMemory a").first().click();
await page.waitForTimeout(200);
check(await page.locator("#peak-memory-reversed-block").evaluate((d) => d.open),
      "a memory row opens the reversed memory graph it links to");
await page.locator("#peak-memory-reversed-block > summary").click();
await page.evaluate(() => window.scrollTo(0, 0));

// ---- The slider --------------------------------------------------------
await page.locator("#timelineSlider").scrollIntoViewIfNeeded();
const slider = await page.locator("#timelineSlider").boundingBox();
const handles = page.locator("#timelineSlider .slider-handle");
const firstTimeline = page.locator("#timelineView object").first();
const viewport = page.locator("#timelineView").locator("xpath=..");
const before = await firstTimeline.boundingBox();
const memoryChart = page.locator("#memoryChart img");
const chartBefore = await memoryChart.boundingBox();
const clip = await viewport.boundingBox();

async function dragHandle(index, percent) {
  const box = await handles.nth(index).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  const targetX = slider.x + (slider.width * percent) / 100;
  await page.mouse.move(targetX, box.y + box.height / 2, { steps: 8 });
  await page.mouse.up();
  await page.waitForTimeout(150);
}
const values = async () =>
  page.evaluate(() => [
    parseFloat(document.getElementById("timelineStartPercentage").value),
    parseFloat(document.getElementById("timelineEndPercentage").value),
  ]);
check(JSON.stringify(await values()) === "[0,100]", "the slider starts at 0 and 100");

await dragHandle(0, 25);
await dragHandle(1, 75);
const [start, end] = await values();
check(near(start, 25, 1) && near(end, 75, 1), `the handles moved to 25 and 75 (${start}, ${end})`);
const view = await page.evaluate(() => {
  const v = document.getElementById("timelineView");
  return { width: parseFloat(v.style.width), left: parseFloat(v.style.left) };
});
const span = (end - start) / 100;
check(near(view.width, 100 / span, 0.01) && near(view.left, -start / span, 0.01), "timelineView is zoomed and shifted");
const after = await firstTimeline.boundingBox();
check(near(after.width, before.width * 2, 4), `the timeline is twice as wide (${before.width} -> ${after.width})`);
const chartAfter = await memoryChart.boundingBox();
check(near(chartAfter.width, chartBefore.width * 2, 4) && near(chartAfter.x - after.x, chartBefore.x - before.x, 4),
      `the memory chart zooms with the timelines (${chartBefore.width} -> ${chartAfter.width})`);
// The 25% point of the timeline now sits at the left edge of the visible area.
check(near(after.x + after.width * (start / 100), clip.x, 3), "the chosen range starts at the left edge");
const headlines = await page.locator(".timeline-headline").evaluateAll((hs) =>
  hs.map((h) => h.getBoundingClientRect().left),
);
check(
  headlines.length === 7 && headlines.every((left) => left >= clip.x && left <= clip.x + 20),
  `every heading stays at the left edge (${headlines.map((x) => x.toFixed(0)).join(", ")} vs ${clip.x})`,
);
await page.screenshot({ path: path.join(shotDir, "02-zoomed.png") });

// The handles never cross, and the keyboard moves a focused handle.
await dragHandle(0, 95);
const [crossedStart, crossedEnd] = await values();
check(crossedStart < crossedEnd, `the start handle stops before the end handle (${crossedStart} < ${crossedEnd})`);
await dragHandle(0, 0);
await dragHandle(1, 100);
await handles.nth(1).focus();
await page.keyboard.press("ArrowLeft");
await page.waitForTimeout(100);
check(near((await values())[1], 99, 0.01), "ArrowLeft moves the focused handle by one percent");
await page.keyboard.press("End");
await page.waitForTimeout(100);
const reset = await page.evaluate(() => document.getElementById("timelineView").style.width);
const whole = await values();
check(JSON.stringify(whole) === "[0,100]" && parseFloat(reset) === 100, `back to the whole run (${whole}, ${reset})`);

// The sticky header stays at the top while the timelines scroll under it.
await page.evaluate(() => {
  const area = document.querySelector(".timeline-area");
  window.scrollTo(0, area.getBoundingClientRect().top + window.scrollY + 400);
});
await page.waitForTimeout(100);
const stickyTop = await page.locator(".timeline-sticky").evaluate((e) => e.getBoundingClientRect().top);
check(near(stickyTop, 0, 1), `the time axis and slider stay at the top (${stickyTop})`);
await page.screenshot({ path: path.join(shotDir, "03-scrolled.png") });

// ---- Details -----------------------------------------------------------
const more = page.locator("details", { has: page.locator("summary", { hasText: "More details" }) });
check(!(await more.evaluate((d) => d.open)), '"More details" starts closed');
await more.locator("summary").click();
check(await more.evaluate((d) => d.open), '"More details" opens on a click');
check(await page.getByText("Available CPUs:").isVisible(), "the system details show");
await page.locator("h2").first().scrollIntoViewIfNeeded();
await page.screenshot({ path: path.join(shotDir, "04-details.png") });
await more.locator("summary").click();
check(!(await more.evaluate((d) => d.open)), '"More details" closes on a second click');

const reversed = page.locator("details", { has: page.locator("summary", { hasText: "Reversed memory graph" }) });
check(!(await reversed.evaluate((d) => d.open)), "the reversed memory graph starts closed");
check(await page.locator("#peak-memory-svg").isVisible(), "the normal memory graph starts open");
await reversed.locator("summary").click();
await page.waitForTimeout(200);
for (const title of ["Combined threads flamegraph", "Reversed threads flamegraph"]) {
  const block = page.locator("details", { has: page.locator("summary", { hasText: title }) });
  await block.locator("summary").click();
}
await page.waitForTimeout(200);
for (const data of ["peak-memory-reversed.svg", "performance.svg", "performance-reversed.svg"]) {
  await checkGraphShows(data);
}
await page.locator("#peak-memory-svg").scrollIntoViewIfNeeded();
await page.screenshot({ path: path.join(shotDir, "05-memory.png") });

// ---- Full screen -------------------------------------------------------
const heightBefore = await page.locator("#peak-memory-svg").evaluate((e) => e.style.height);
await page.locator("button", { hasText: "Full screen" }).first().click();
await page.waitForFunction(() => document.fullscreenElement !== null, null, { timeout: 3000 }).catch(() => {});
const fullId = await page.evaluate(() => document.fullscreenElement?.id ?? null);
check(fullId === "peak-memory-svg", `"Full screen" puts the graph in full screen (${fullId})`);
const fullBox = await page.locator("#peak-memory-svg").boundingBox();
check(fullBox !== null && near(fullBox.width, 1280, 2) && near(fullBox.height, 900, 2), "it fills the screen");
await page.screenshot({ path: path.join(shotDir, "06-fullscreen.png") });
await page.evaluate(() => document.exitFullscreen());
await page.waitForTimeout(200);
const heightAfter = await page.locator("#peak-memory-svg").evaluate((e) => e.style.height);
check(heightAfter === heightBefore, "the graph's height is restored after full screen");

// ---- Open in new window ------------------------------------------------
const [popup] = await Promise.all([
  context.waitForEvent("page"),
  page.locator("a[href='peak-memory.svg'] button").click(),
]);
await popup.waitForLoadState("load");
check(popup.url().endsWith("/peak-memory.svg"), '"Open in new window" opens the graph file');
await popup.close();

check(errors.length === 0, `no script errors (${errors.join("; ")})`);

// ---- Version check, when an address is configured ----------------------
allowedUrl = versionUrl;
const online = await openPage(versionDir);
await online.page.waitForFunction(
  () => document.getElementById("latestVanteloVersion").textContent !== "",
  null,
  { timeout: 3000 },
).catch(() => {});
const notice = await online.page.locator("#latestVanteloVersion").textContent();
check(versionRequests === 1, `the version check asks its address once (${versionRequests})`);
check(notice === "(Out-of-date; latest version is 2099.1.1)", `the out-of-date notice shows (${notice})`);
await online.page.screenshot({ path: path.join(shotDir, "07-version-check.png") });
check(online.errors.length === 0, `no script errors with the version check (${online.errors.join("; ")})`);

check(outside.length === 0, `no request leaves the report (${outside.join(", ")})`);
check(failedRequests.length === 0, `no request failed (${failedRequests.join(", ")})`);

await finish(browser);
console.log("all report page checks passed");
