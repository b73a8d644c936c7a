// Browser check of `vantelo compare --html`: the page opens offline, draws
// both graphs, and the frame named on the command line is drawn, as wide as
// its share of the new value, in the colour of its change.
//   node check_compare_html.mjs PAGE GROWN_FRAME SHRUNK_FRAME_OR_-
import path from "node:path";
import { check, finish, launch, refuseOutsideRequests } from "./headless.mjs";

const [pagePath, grownName, shrunkName] = process.argv.slice(2);
const browser = await launch("vantelo-compare-", { width: 1200, height: 900 });
const outside = await refuseOutsideRequests(browser.context);
const page = await browser.context.newPage();
const errors = [];
page.on("pageerror", (e) => errors.push(String(e)));
await page.goto("file://" + path.resolve(pagePath));

check(errors.length === 0, "no script errors", errors.join("; "));
check(outside.length === 0, "no request leaves the machine", outside.join(" "));
for (const id of ["graph-memory", "graph-time"]) {
  const frames = await page.locator(`#${id} .frame`).count();
  check(frames >= 2, `${id} draws frames`, String(frames));
}
const frameStyle = async (name) =>
  page.evaluate((n) => {
    const el = [...document.querySelectorAll("#graph-memory .frame")].find((f) => f.dataset.name === n);
    if (!el) return null;
    const root = document.querySelector("#graph-memory .frame");
    return { cls: el.className, colour: getComputedStyle(el).backgroundColor, share: el.offsetWidth / root.offsetWidth };
  }, name);
const grown = await frameStyle(grownName);
check(grown !== null && grown.cls.includes("grown"), "the grown frame is drawn as grown", JSON.stringify(grown));
const rgb = grown ? grown.colour.match(/\d+/g).map(Number) : [0, 0, 0];
check(rgb[0] === 255 && rgb[1] < 200 && rgb[2] < 200, "the grown frame is red", grown && grown.colour);
check(grown !== null && grown.share > 0.2, "the grown frame's width is its share of the new peak", grown && grown.share);
if (shrunkName !== "-") {
  const shrunk = await frameStyle(shrunkName);
  check(shrunk !== null && shrunk.cls.includes("shrunk"), "the shrunk frame is drawn as shrunk", JSON.stringify(shrunk));
}
// Zoom: a click on the grown frame makes it the whole width; reset undoes it.
await page.locator("#graph-memory .frame", { hasText: grownName }).first().click();
const zoomed = await frameStyle(grownName);
check(zoomed !== null && zoomed.share > 0.99, "a click zooms into the frame", zoomed && zoomed.share);
await page.click("#reset");
const reset = await frameStyle(grownName);
check(reset !== null && Math.abs(reset.share - grown.share) < 0.01, "reset zoom goes back", reset && reset.share);
await finish(browser);
