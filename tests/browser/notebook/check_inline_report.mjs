// Opens a notebook exported by `nbconvert --to html` whose cell ran with
// `%%vantelo --inline`, in headless Chromium with every outside request
// refused: the summary below the cell names the cell's lines with their
// source, and the report page inside the output shows its summary tables
// with the cell's frames, draws every graph it embeds, asks for nothing
// outside itself, has no script errors, and a link to a graph opens the
// graph's block without the frame leaving the page. Saves screenshots.
//
// Usage: node check_inline_report.mjs <notebook.html> <screenshot dir>
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { check, finish, launch, refuseOutsideRequests } from "../headless.mjs";

const [notebook, screenshots] = process.argv.slice(2);
fs.mkdirSync(screenshots, { recursive: true });
const browser = await launch("vantelo-notebook-", { width: 1280, height: 900 });
const { context } = browser;
// The exported notebook's own template asks for scripts from the network
// (refused here, as offline); only the report inside it must not.
await refuseOutsideRequests(context);
await context.addInitScript(() => {
  window.__errors = [];
  window.addEventListener("error", (e) => window.__errors.push(String(e.message)));
});
const page = context.pages()[0] ?? (await context.newPage());
const requests = [];
page.on("request", (r) => requests.push({ url: r.url(), frame: r.frame() }));
await page.goto(pathToFileURL(notebook).href, { waitUntil: "load" });
await page.waitForTimeout(1500);

// ---- The summary below the cell ---------------------------------------------
const rows = (kind) =>
  page.locator(`.vantelo-summary table[data-kind=${kind}] tbody tr`).evaluateAll((trs) =>
    trs.map((tr) => Array.from(tr.querySelectorAll("td"), (td) => td.textContent)));
const memory = await rows("memory");
check(memory.length > 0 && memory[0][0] === "cell [2]:4 load" && memory[0][3] === "return bytearray(50 << 20)",
      "the summary's memory table names the cell's line and its source", JSON.stringify(memory));
const time = await rows("time");
check(time.some((r) => r[0] === "cell [2]:9 spin" && r[3] === "sum(range(1000))"),
      "the summary's time table names the cell's line and its source", JSON.stringify(time));
const headline = await page.locator(".vantelo-summary p").first().innerText();
check(/^vantelo: job inline: peak memory 5\d\.\d MiB, wall time /.test(headline), `the headline (${headline})`);

// ---- The report page inside the output ---------------------------------------
const iframe = page.locator("iframe.vantelo-report");
check((await iframe.count()) === 1, "the output holds the report page");
await iframe.scrollIntoViewIfNeeded();
const report = await (await iframe.elementHandle()).contentFrame();
await report.evaluate(() => document.querySelectorAll("details").forEach((d) => (d.open = true)));
await page.waitForTimeout(1000);
const own = await report.locator("#topMemory tbody tr a").allInnerTexts();
check(own[0] === "cell [2]:4 load", `the page's memory table names the cell's line (${own})`);
const ownTime = await report.locator("#topTime tbody tr a").allInnerTexts();
check(ownTime.includes("cell [2]:9 spin"), `the page's time table names the cell's line (${ownTime})`);
const peak = await report.locator("#peakMemory").innerText();
check(/^5\d\.\d MiB/.test(peak), `the page gives the peak (${peak})`);

const embedded = await report.locator("object, img").evaluateAll((es) => es.map((e) => e.getAttribute("data") ?? e.getAttribute("src")));
check(embedded.length >= 5 && embedded.every((a) => a.startsWith("data:image/svg+xml;base64,")),
      `every graph and chart is inside the page (${embedded.length})`);
const graphs = page.frames().filter((f) => f.parentFrame() === report);
let drawn = 0;
for (const g of graphs) {
  if ((await g.evaluate(() => document.querySelectorAll("rect, path, text").length)) > 0) drawn++;
}
check(graphs.length >= 5 && drawn === graphs.length, `every embedded graph is drawn (${drawn} of ${graphs.length})`);
const images = await report.locator("img").evaluateAll((is) => is.map((i) => i.complete && i.naturalWidth > 0));
check(images.length > 0 && images.every(Boolean), `every chart image shows (${images.length})`);

await iframe.screenshot({ path: path.join(screenshots, "inline-report.png") });

// A link of the page's tables goes to its graph's block, inside the frame.
const block = await report.locator("#topMemory tbody tr a").first().getAttribute("href");
await report.evaluate((id) => (document.getElementById(id).open = false), block.substring(1));
await report.locator("#topMemory tbody tr a").first().click();
await page.waitForTimeout(300);
check(await report.evaluate((id) => document.getElementById(id)?.open === true, block.substring(1)),
      `the table's link opens the graph's block (${block})`);
check(report.url() === "about:srcdoc" && (await report.locator("#topMemory").count()) === 1,
      `the frame stays on the report (${report.url()})`);

const inReport = (f) => f !== null && (f === report || f.parentFrame() === report);
const asked = requests.filter((r) => inReport(r.frame) && !r.url.startsWith("data:") && r.url !== "about:srcdoc");
check(asked.length === 0, `the report asks for nothing outside itself ${JSON.stringify(asked.map((r) => r.url))}`);
const errors = await report.evaluate(() => window.__errors);
check(errors.length === 0, `no script errors in the report ${JSON.stringify(errors)}`);
await page.screenshot({ path: path.join(screenshots, "notebook.png"), fullPage: false });
await finish(browser);
