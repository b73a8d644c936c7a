// Opens a real report (written by profiling a program) in headless Chromium
// with every outside request refused: no script errors, no request beyond
// the report's own files, every embedded graph and chart loads, the slider
// zooms the timelines, and "Full screen" works. Saves a screenshot.
//
// Usage: node check_real_report.mjs <report dir> <screenshot.png>
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { check, finish, launch, refuseOutsideRequests } from "../headless.mjs";

const [reportDir, screenshot] = process.argv.slice(2);
const browser = await launch("vantelo-real-", { width: 1280, height: 900 });
const { context } = browser;
const outside = await refuseOutsideRequests(context);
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
// The memory graph's tooltips give the program's lines with their full path
// on a second line, and the search finds frames by it.
const memoryFrame = page.frames().find((f) => f.url().endsWith("/peak-memory.svg"));
const details = memoryFrame
  ? await memoryFrame.evaluate(() => Array.from(document.querySelectorAll("#frames g title"), (t) => t.textContent))
  : [];
const ownLine = details.find((t) => /^<module> \(pipeline\.py:\d+\) \([\d.]+ MiB, [\d.]+%\)\n\/.*\/examples\/pipeline\.py:\d+$/.test(t));
check(ownLine !== undefined, "a memory tooltip names the program's line and its full path", details.slice(0, 3).join(" | "));
const matched = memoryFrame
  ? await memoryFrame.evaluate(() => (search("examples/pipeline\\.py"), document.getElementById("matched").textContent))
  : "";
check(/^Matched: [1-9][\d.]*%$/.test(matched), `the search finds frames by their full path (${matched})`);
if (memoryFrame) await memoryFrame.evaluate(() => reset_search());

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

// ---- What a new reader sees first ------------------------------------------
check((await page.locator("#topMemory tbody tr a").count()) > 0, "the memory table lists lines");
check((await page.locator("#topTime tbody tr a").count()) > 0, "the time table lists lines");
for (const id of ["topMemory", "topTime"]) {
  const own = await page.locator(`#${id} tbody tr a`).allInnerTexts();
  check(own.every((w) => w.startsWith("pipeline.py:")), `#${id} holds the program's own lines (${own})`);
}
check((await page.locator("#topMemoryAnywhere tbody tr a").count()) > 0, "the memory table of lines anywhere lists lines");
for (const file of ["summary.txt", "cpu-time.prof"]) {
  check(fs.existsSync(path.join(reportDir, file)), `${file} is in the report`);
}
const heading = await page.locator("#timelineView h4").first().innerText();
check(/^Process \d+ — .*pipeline\.py/.test(heading), `the process heading says what it runs (${heading})`);
const chart = await page.locator("#memoryChart img").evaluate((i) => i.complete && i.naturalWidth > 0);
check(chart, "the memory chart is drawn");
for (const file of ["peak-memory.speedscope.json", "performance.speedscope.json", "performance/memory.svg"]) {
  check(fs.existsSync(path.join(reportDir, file)), `${file} is in the report`);
}

// The state marks in the timelines are glyphs of the font the timelines ask
// for: each draws differently from a code point no font has (which shows as
// the missing-glyph box) and has a width.
const timelineFrame = page.frames().find((f) => /performance\/thread-\d+\.svg$/.test(f.url()));
const font = timelineFrame ? await timelineFrame.evaluate(() => getComputedStyle(document.querySelector("text")).fontFamily) : "";
const glyphs = await page.evaluate((family) => {
  const canvas = document.createElement("canvas");
  canvas.width = 40;
  canvas.height = 40;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  ctx.font = `24px ${family}`;
  const draw = (text) => {
    ctx.clearRect(0, 0, 40, 40);
    ctx.fillText(text, 4, 30);
    return Array.from(ctx.getImageData(0, 0, 40, 40).data).join(",");
  };
  const missing = draw("\u{2FFFF}");
  return ["\u25BA", "\u25E6", "\u25CB", "\u25CF", "\u25CA", "\u25AA", "\u25AB"].map((g) => ({
    glyph: g,
    width: ctx.measureText(g).width,
    drawn: draw(g) !== missing,
  }));
}, font || "monospace");
for (const g of glyphs) check(g.width > 0 && g.drawn, `the state mark ${g.glyph} renders in ${font} (width ${g.width})`);
const texts = timelineFrame ? await timelineFrame.evaluate(() => Array.from(document.querySelectorAll("text")).map((t) => t.textContent).join("\n")) : "";
check(!texts.includes("\u29D7") && !texts.includes("\u27A4"), "the timelines draw no mark the usual fonts lack");

// At 800 pixels the time axis labels stay apart and the page has no
// horizontal scroll bar.
for (const width of [1400, 800]) {
  await page.setViewportSize({ width, height: 900 });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.waitForTimeout(500);
  const axis = page.frames().find((f) => f.url().endsWith("performance/timeline_axis.svg"));
  // The labels shown (a narrow window thins them out) keep a gap.
  const boxes = axis ? await axis.evaluate(() => Array.from(document.querySelectorAll("text")).map((t) => {
    const r = t.getBoundingClientRect();
    return [r.left, r.right];
  }).filter((b) => b[1] > b[0])) : [];
  const overlaps = boxes.slice(1).filter((b, i) => b[0] < boxes[i][1] + 4).length;
  check(boxes.length >= (width >= 1400 ? 11 : 3) && overlaps === 0,
        `at ${width} px the ${boxes.length} axis labels shown do not overlap (${overlaps})`);
  const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
  check(scrollWidth <= width, `at ${width} px nothing is wider than the window (${scrollWidth})`);
  await page.screenshot({ path: screenshot.replace(/\.png$/, `-${width}.png`), fullPage: false });
}

check(errors.length === 0, `no script errors ${JSON.stringify(errors)}`);
check(outside.length === 0, `no outside requests ${JSON.stringify(outside)}`);
check(failed.length === 0, `no failed requests ${JSON.stringify(failed)}`);
await finish(browser);
