// Opens the sample flamegraphs in headless Chromium, with the network
// blocked, and drives them as a person would: hover, click to zoom, reset,
// search. Usage: node check_flamegraph.mjs MEMORY_SVG TIMELINE_SVG OUT_DIR
import path from "node:path";
import { pathToFileURL } from "node:url";
import { check, finish, launch, near, refuseOutsideRequests } from "./headless.mjs";

const [memorySvg, timelineSvg, outDir] = process.argv.slice(2);
if (!memorySvg || !timelineSvg || !outDir) {
  console.error("usage: node check_flamegraph.mjs MEMORY_SVG TIMELINE_SVG OUT_DIR");
  process.exit(2);
}

const browser = await launch("flamegraph-chromium-", { width: 1240, height: 800 });
const { context } = browser;
const outsideRequests = await refuseOutsideRequests(context);

// Frame geometry as the page currently shows it.
async function frames(page) {
  return page.$$eval("#frames g", (gs) =>
    gs.map((g) => {
      const rect = g.querySelector("rect");
      return {
        title: g.querySelector("title").textContent,
        cls: g.getAttribute("class") || "",
        x: Number(rect.getAttribute("x")),
        y: Number(rect.getAttribute("y")),
        width: Number(rect.getAttribute("width")),
        hidden: getComputedStyle(g).display === "none",
        fill: rect.style.fill,
        text: g.querySelector("text")?.textContent ?? "",
      };
    }),
  );
}
// Source lines show their spaces as no-break spaces; names here use plain ones.
const plain = (text) => text.replace(/\u00a0/g, " ");
const named = (list, prefix) => list.find((f) => plain(f.title).startsWith(prefix + " ("));

async function open(file) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  await page.goto(pathToFileURL(path.resolve(file)).href, { waitUntil: "load" });
  return { page, errors };
}

async function clickFrame(page, prefix) {
  const index = await page.$$eval(
    "#frames g",
    (gs, p) =>
      gs.findIndex((g) => g.querySelector("title").textContent.replace(/\u00a0/g, " ").startsWith(p + " (")),
    prefix,
  );
  const box = await page.locator("#frames g").nth(index).locator("rect").boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

try {
  // The peak-memory graph.
  {
    const { page, errors } = await open(memorySvg);
    const before = await frames(page);
    const areaWidth = Number(await page.getAttribute("#frames", "data-width"));
    check(before.length > 5, "memory graph has frames", `${before.length}`);
    check(named(before, "all") && near(named(before, "all").width, areaWidth), "root spans the frame area");
    check(!before.some((f) => plain(f.title).startsWith("tiny = []")), "frames under the minimum width are left out");
    const read = named(before, "raw = f.read()");
    check(read && plain(read.title) === "raw = f.read() (50.0 MiB, 50%)", "tooltip shows MiB with one decimal", read?.title);
    const rows = named(before, "    rows = [split(line) for line in raw]");
    check(
      rows && rows.title.startsWith("\u00a0\u00a0\u00a0\u00a0rows\u00a0=\u00a0[split(line)"),
      "source text keeps its spaces and indentation as no-break spaces",
      rows?.title,
    );
    check(
      named(before, "result = transform(frame); save(result)"),
      "masked semicolons are shown as ';' inside one frame",
    );
    check(
      (await page.textContent("#subtitle")).includes("Left/right order has no semantic meaning"),
      "subtitle inserted",
    );

    check((await page.$("#unscripted")) === null, "the note for viewers without scripts is gone once drawn");
    // Every frame's text is its name, whole or cut with "..", as much as its
    // width holds (6 px of padding), or none when not three characters fit.
    const charWidth = Number(await page.getAttribute("#frames", "data-char-width"));
    const badTexts = before.filter((f) => {
      const name = Array.from(f.title.slice(0, f.title.split("\n")[0].lastIndexOf(" (")));
      const fits = Math.floor((f.width - 6) / charWidth);
      const want = name.length <= fits ? name.join("") : fits < 3 ? "" : name.slice(0, fits - 2).join("") + "..";
      return f.text !== want;
    });
    check(badTexts.length === 0, "each frame's text is its name cut to fit", JSON.stringify(badTexts.slice(0, 3)));
    check(before.some((f) => f.text.endsWith("..")), "some frame's name is cut");
    // Counts and shares read as the renderer's C formatting gives them:
    // rounded half to even.
    const formatted = await page.evaluate(() => {
      const total = fg.total;
      fg.total = 800;
      const out = [fg_share_text(1), fg_share_text(3), fg_share_text(400), fg_share_text(2),
                   fg_mib_text(262144), fg_mib_text(786432), fg_mib_text(52428800), fg_mib_text(0)];
      fg.total = total;
      return out.join(" ");
    });
    check(formatted === "0.12 0.38 50 0.25 0.2 MiB 0.8 MiB 50.0 MiB 0.0 MiB", "shares and MiB round half to even",
      formatted);

    await page.hover("#frames g:nth-of-type(3) rect");
    const hovered = (await frames(page))[2].title;
    check((await page.textContent("#details")) === hovered, "hover shows the frame's details", hovered);

    const target = "job.py:12 (main)";
    await clickFrame(page, target);
    const zoomed = await frames(page);
    const t = named(zoomed, target);
    check(near(t.x, 0) && near(t.width, areaWidth), "clicked frame fills the width", `${t.x} ${t.width}`);
    const callee = named(zoomed, "io.py:88 (load_data)");
    check(near(callee.width, (areaWidth * 50) / 80, 0.1), "callees scale with the zoom", `${callee.width}`);
    check(named(zoomed, "job.py:13 (main)").hidden, "frames outside the zoomed one are hidden");
    check(near(named(zoomed, "main()").width, areaWidth), "callers span the width");
    check(!(await page.getAttribute("#unzoom", "class")).includes("hide"), "reset control appears");
    await page.screenshot({ path: path.join(outDir, "memory-zoomed.png") });

    await page.click("#unzoom");
    const reset = await frames(page);
    check(
      reset.every((f, i) => near(f.x, before[i].x, 0.01) && near(f.width, before[i].width, 0.01) && !f.hidden),
      "reset restores every frame",
    );
    check((await page.getAttribute("#unzoom", "class")).includes("hide"), "reset control hides again");

    // A frame drawn too narrow for any text has no text element; a zoom
    // that makes room adds one.
    const narrow = "job.py:14 (main)";
    check(named(before, narrow) && named(before, narrow).text === "", "a frame too narrow for text has none");
    await clickFrame(page, narrow);
    const widened = named(await frames(page), narrow);
    check(widened && widened.text === narrow, "zooming in gives a narrow frame its text", widened?.text);
    await page.click("#unzoom");

    page.once("dialog", (d) => d.accept("load_data|parse"));
    await page.click("#search");
    const searched = await frames(page);
    const magenta = (f) => f.fill === "rgb(230, 0, 230)";
    const expected = searched.filter((f) => /load_data|parse/.test(f.title.slice(0, f.title.lastIndexOf(" ("))));
    // "frame = load_data(path)", io.py:88 and io.py:91 (load_data),
    // "return parse(raw)" and parse.py:7 (parse).
    check(expected.length === 5 && expected.every(magenta), "matching frames are highlighted");
    check(searched.filter(magenta).length === expected.length, "no other frame is highlighted");
    // 50 + 30 MiB of 100 MiB + 1 KiB; the nested match is counted once.
    check((await page.textContent("#matched")) === "Matched: 80.00%", "matched share shown",
      await page.textContent("#matched"));
    await page.screenshot({ path: path.join(outDir, "memory-search.png") });
    await page.click("#search");
    check(
      (await frames(page)).every((f) => !magenta(f)) && (await page.textContent("#search")) === "Search",
      "second click on the search control clears it",
    );
    const invalid = await page.evaluate(() => search("(unclosed"));
    check(invalid === false, "an invalid expression is refused without a script error");
    check(errors.length === 0, "no script errors on the memory graph", errors.join("; "));
    await page.screenshot({ path: path.join(outDir, "memory.png") });
  }

  // The thread timeline: a flame chart that must not zoom.
  {
    const { page, errors } = await open(timelineSvg);
    const before = await frames(page);
    const roots = before.filter((f) => f.y === before[1].y).sort((a, b) => a.x - b.x);
    check(roots[0].title.startsWith("\u25b7 (Unstarted thread)"), "oldest column (last line) is leftmost");
    check(before.filter((f) => f.cls === "running-frame").length === 2, "CPU frames carry their class");
    const main = named(before, "job.py:12 (main)");
    check(main && /^job\.py:12 \(main\) \(\d+ ms, [\d.]+%\)$/.test(main.title), "tooltips count ms", main?.title);
    check(before.filter((f) => f.cls === "waiting-frame").length === 1, "waiting frames carry their class");
    const cpuFill = await page.$eval("#frames g.running-frame rect", (r) => getComputedStyle(r).fill);
    check(cpuFill === "rgb(178, 178, 255)", "a class stylesheet recolours frames", cpuFill);
    await clickFrame(page, "job.py:12 (main)");
    const after = await frames(page);
    check(
      after.every((f, i) => f.x === before[i].x && f.width === before[i].width && !f.hidden),
      "a click does not zoom a flame chart",
    );
    check((await page.getAttribute("#unzoom", "class")).includes("hide"), "no reset control on a flame chart");
    check(errors.length === 0, "no script errors on the timeline", errors.join("; "));
    await page.screenshot({ path: path.join(outDir, "timeline.png") });
  }
  check(outsideRequests.length === 0, "no request left the machine", outsideRequests.join(" "));
} catch (e) {
  check(false, "checks ran to the end", String(e && e.stack ? e.stack : e));
}
await finish(browser);
