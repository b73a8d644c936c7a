// Browser check of the cluster report (`vantelo.dask.profile_cluster`,
// `vantelo merge`): the page opens offline, lists WORKERS workers, draws the
// runtime flamegraph with one root per worker, zooms into a worker's root on
// a click and back on "Reset zoom", and every worker's timelines load from
// its own report.
//   node check_cluster_html.mjs PAGE WORKERS
import path from "node:path";
import { check, finish, launch, refuseOutsideRequests } from "./headless.mjs";

const [pagePath, workersText] = process.argv.slice(2);
const workers = Number(workersText);
const browser = await launch("vantelo-cluster-", { width: 1200, height: 900 });
const outside = await refuseOutsideRequests(browser.context);
const page = await browser.context.newPage();
const errors = [];
page.on("pageerror", (e) => errors.push(String(e)));
await page.goto("file://" + path.resolve(pagePath));
await page.waitForLoadState("load");

check(errors.length === 0, "no script errors", errors.join("; "));
check(outside.length === 0, "no request leaves the machine", outside.join(" "));
const rows = await page.locator("#workers tr").count();
check(rows === workers + 1, "the table has a row per worker", String(rows));

const roots = () =>
  page.evaluate(() => {
    const box = document.getElementById("runtime-graph");
    const all = [...box.querySelectorAll(".frame")];
    const top = all.filter((f) => f.style.top === "18px");
    return top.map((f) => ({ text: f.title.split("\n")[0], width: f.offsetWidth, total: box.clientWidth }));
  });
const first = await roots();
check(first.length === workers, "one root per worker under 'all workers'", JSON.stringify(first.map((r) => r.text)));
check(first.every((r) => r.text.startsWith("Worker ")), "each root names its worker", JSON.stringify(first));

// A click on the first worker's root makes it the whole width.
await page.locator("#runtime-graph .frame").nth(1).click();
const zoomed = await page.evaluate(() => {
  const box = document.getElementById("runtime-graph");
  const f = box.querySelector(".frame");
  return { text: f.title.split("\n")[0], share: f.offsetWidth / box.clientWidth };
});
check(zoomed.text === first[0].text && zoomed.share > 0.99, "a click zooms into the worker", JSON.stringify(zoomed));
await page.click("#reset");
check((await roots()).length === workers, "reset zoom shows every worker again");

const timelines = await page.evaluate(() =>
  [...document.querySelectorAll(".worker-timelines")].map((d) => ({
    heading: d.querySelector("h3").textContent,
    objects: [...d.querySelectorAll("object")].map((o) => o.data),
  })),
);
check(timelines.length === workers, "a heading of timelines per worker", JSON.stringify(timelines));
// Each embedded graph is a frame of its own: it loaded when that frame
// holds an SVG document.
const loaded = new Set();
for (const frame of page.frames()) {
  if (await frame.locator("svg").count().catch(() => 0)) loaded.add(frame.url());
}
const missing = timelines.flatMap((t) => t.objects).filter((url) => !loaded.has(url));
check(timelines.every((t) => t.objects.length > 0) && missing.length === 0, "every timeline loads",
  missing.slice(0, 3).join(" "));
await finish(browser);
