#pragma once
// The stylesheet and the script embedded in every flamegraph.
//
// The script reads its settings from data attributes of <svg id="frames">:
// data-total (the root's count), data-width (frame area width in pixels),
// data-char-width (pixels per character, for cutting texts),
// data-frame-height, data-text-dy (a frame's text baseline below its top),
// data-max-depth (the deepest frame drawn), data-inverted ("1" when the
// root is at the top), data-zoom ("1" when a click zooms),
// data-colour-by-width ("1": a frame's colour follows its share), and
// data-bytes ("1": counts are bytes, shown in MiB) or data-count-name (the
// unit shown after counts).
//
// The frames come as JSON in <script type="application/json"
// id="frame-data">: {"prefixes": [...], "labels": [[name, detail, class,
// colour], ...], "frames": [label, rise, gap, count, ...]}. A label is one
// distinct frame name as shown, its detail (a second tooltip line, searched
// too; the full location), its CSS class and its colour when colours do not
// follow width; trailing empty fields are left out. A detail is a text, or
// [i, rest] for prefixes[i] + rest (a file written once, then ":line").
// Frames follow in pre-order, four numbers each: the label's index, the
// rise, the gap and the count. The rise is the depth of the frame before,
// plus one, less the frame's depth (0 for the root, which has depth 0, and
// for a first callee; 1 for the next callee of the same caller). A frame
// starts at its caller's start if it is the first frame after its caller,
// else at the end of the previous frame at its depth, plus the gap. Counts
// and starts are in count units, so zoom and search work on exact integers
// rather than rounded pixels.
//
// On load the script draws every frame as a <g> with a <title> "name
// (count, share%)" and the detail on a second line, a <rect>, and a <text>
// when the name fits (cut to fit with ".."); a zoom adds a text to a frame
// it makes room for. Tooltip counts and shares are written as the renderer
// wrote them before it left them to the script: shares with at most two
// decimals and MiB with one, both rounded half to even.
//
// Both texts are plain ASCII: the post-processing of the SVG text must never
// find anything to rewrite in them.
#include <string_view>

namespace vantelo::memtrack::flamegraph {

// The writer puts the font rules, which depend on the options, before these.
inline constexpr std::string_view STYLE_SHEET = R"CSS(#title { text-anchor: middle; }
#subtitle { text-anchor: middle; fill: rgb(80, 80, 80); }
#search, #matched { text-anchor: end; }
#unzoom, #search { cursor: pointer; fill: rgb(40, 40, 160); }
#unzoom:hover, #search:hover { text-decoration: underline; }
.hide { display: none; }
#frames rect { rx: 2px; ry: 2px; }
#frames text { pointer-events: none; }
#frames[data-zoom="1"] g { cursor: pointer; }
#frames g:hover rect { stroke: rgb(0, 0, 0); stroke-width: 0.5; }
)CSS";

inline constexpr std::string_view SCRIPT = R"JS(
"use strict";
var fg = null;

function fg_frame_of(node) {
  while (node && node !== fg.frames) {
    if (node.tagName === "g") return node;
    node = node.parentNode;
  }
  return null;
}

function fg_init() {
  var frames = document.getElementById("frames");
  if (!frames) return;
  fg = {
    frames: frames,
    total: Number(frames.getAttribute("data-total")),
    width: Number(frames.getAttribute("data-width")),
    charWidth: Number(frames.getAttribute("data-char-width")),
    frameHeight: Number(frames.getAttribute("data-frame-height")),
    textDy: Number(frames.getAttribute("data-text-dy")),
    maxDepth: Number(frames.getAttribute("data-max-depth")),
    inverted: frames.getAttribute("data-inverted") === "1",
    zoomOnClick: frames.getAttribute("data-zoom") === "1",
    colourByWidth: frames.getAttribute("data-colour-by-width") === "1",
    bytes: frames.getAttribute("data-bytes") === "1",
    countName: frames.getAttribute("data-count-name") || "",
    details: document.getElementById("details"),
    unzoomButton: document.getElementById("unzoom"),
    searchButton: document.getElementById("search"),
    matched: document.getElementById("matched"),
    items: [],
    byGroup: new Map(),
    searching: false
  };
  var data = document.getElementById("frame-data");
  if (data) fg_draw(JSON.parse(data.textContent));
  var unscripted = document.getElementById("unscripted");
  if (unscripted) unscripted.parentNode.removeChild(unscripted);
  frames.addEventListener("click", function (e) {
    var g = fg_frame_of(e.target);
    // zoom is looked up by name on purpose: a page may replace it.
    if (g && fg.zoomOnClick) zoom(g);
  });
  frames.addEventListener("mouseover", function (e) {
    var g = fg_frame_of(e.target);
    if (g) fg.details.textContent = fg.byGroup.get(g).title;
  });
  frames.addEventListener("mouseout", function () {
    fg.details.textContent = " ";
  });
  fg.unzoomButton.addEventListener("click", function () { unzoom(); });
  fg.searchButton.addEventListener("click", function () { fg_search_prompt(); });
  window.addEventListener("keydown", function (e) {
    if ((e.ctrlKey || e.metaKey) && (e.key === "f" || e.key === "F")) {
      e.preventDefault();
      fg_search_prompt();
    } else if (e.key === "Escape") {
      unzoom();
      reset_search();
    }
  });
}

// Half to even, as the renderer's own number formatting does. x * 8 is exact,
// and a value that lies exactly halfway at two decimals is an odd multiple
// of 1/8 (the only such halves a binary number can hold).
function fg_share_text(count) {
  var x = fg.total > 0 ? (count / fg.total) * 100 : 0;
  var eighths = x * 8;
  var text;
  if (eighths === Math.floor(eighths) && eighths % 2 === 1) {
    var n = Math.floor(x * 100);
    text = ((n % 2 === 1 ? n + 1 : n) / 100).toFixed(2);
  } else {
    text = x.toFixed(2);
  }
  return text.replace(/\.?0+$/, "");
}

// Bytes as MiB with one decimal. Dividing by 2^20 is exact, so the halfway
// case is seen exactly.
function fg_mib_text(bytes) {
  var tenths = (bytes * 10) / 1048576;
  var n = Math.floor(tenths);
  var rest = tenths - n;
  if (rest > 0.5 || (rest === 0.5 && n % 2 === 1)) n += 1;
  return Math.floor(n / 10) + "." + (n % 10) + " MiB";
}

function fg_count_text(count) {
  return fg.bytes ? fg_mib_text(count) : count + " " + fg.countName;
}

// Pale yellow for slivers to deep red for the widest frames; the square root
// spreads the small shares that most frames have.
function fg_width_colour(count) {
  var share = fg.total > 0 ? Math.min(Math.max(count / fg.total, 0), 1) : 0;
  var t = Math.sqrt(share);
  var hex = "#";
  var parts = [[255, 215], [225, 40], [140, 20]];
  for (var i = 0; i < 3; i++) {
    var v = Math.trunc(parts[i][0] + (parts[i][1] - parts[i][0]) * t);
    hex += (v < 16 ? "0" : "") + v.toString(16);
  }
  return hex;
}

function fg_draw(data) {
  var SVG = "http://www.w3.org/2000/svg";
  var labels = data.labels;
  var prefixes = data.prefixes || [];
  var list = data.frames;
  var scale = fg.total > 0 ? fg.width / fg.total : 0;
  var ends = [];
  var previousDepth = -1;
  var previousStart = 0;
  var drawn = document.createDocumentFragment();
  for (var i = 0; i + 3 < list.length; i += 4) {
    var label = labels[list[i]];
    var depth = previousDepth + 1 - list[i + 1];
    var count = list[i + 3];
    var start = (depth > previousDepth ? previousStart : ends[depth]) + list[i + 2];
    ends[depth] = start + count;
    previousDepth = depth;
    previousStart = start;

    var name = label[0];
    var detail = label[1] || "";
    if (typeof detail !== "string") detail = prefixes[detail[0]] + detail[1];
    var g = document.createElementNS(SVG, "g");
    if (label[2]) g.setAttribute("class", label[2]);
    var title = name + " (" + fg_count_text(count) + ", " + fg_share_text(count) + "%)";
    if (detail) title += "\n" + detail;
    var titleElement = document.createElementNS(SVG, "title");
    titleElement.textContent = title;
    g.appendChild(titleElement);
    var rect = document.createElementNS(SVG, "rect");
    var y = fg.inverted ? depth * fg.frameHeight : (fg.maxDepth - depth) * fg.frameHeight;
    rect.setAttribute("y", String(y));
    rect.setAttribute("fill", fg.colourByWidth ? fg_width_colour(count) : label[3] || "#ffd070");
    g.appendChild(rect);
    var item = {
      g: g,
      rect: rect,
      text: null,
      title: title,
      name: name,
      detail: detail,
      x: start,
      w: count,
      y: y,
      root: depth === 0
    };
    fg_place(item, start * scale, count * scale);
    fg.items.push(item);
    fg.byGroup.set(g, item);
    drawn.appendChild(g);
  }
  fg.frames.appendChild(drawn);
}

// Cuts a name the way the renderer does: whole, or a prefix and "..", or
// nothing when not even three characters fit.
function fg_fit(name, width) {
  var fits = Math.floor((width - 6) / fg.charWidth);
  var chars = Array.from(name);
  if (chars.length <= fits) return name;
  if (fits < 3) return "";
  return chars.slice(0, fits - 2).join("") + "..";
}

function fg_place(item, x, w) {
  item.rect.setAttribute("x", x.toFixed(2));
  item.rect.setAttribute("width", w.toFixed(2));
  var fitted = fg_fit(item.name, w);
  if (!item.text && fitted) {
    item.text = document.createElementNS("http://www.w3.org/2000/svg", "text");
    item.text.setAttribute("y", String(Math.round((item.y + fg.textDy) * 100) / 100));
    item.g.appendChild(item.text);
  }
  if (item.text) {
    item.text.setAttribute("x", (x + 3).toFixed(2));
    item.text.textContent = fitted;
  }
  item.g.style.display = "";
}

// At the clicked frame's level or deeper (callees), or above it (callers).
function fg_deeper_or_same(item, than) {
  return fg.inverted ? item.y >= than.y : item.y <= than.y;
}

function zoom(g) {
  var target = fg.byGroup.get(g);
  if (!target || target.w === 0) return;
  var scale = fg.width / target.w;
  var end = target.x + target.w;
  for (var i = 0; i < fg.items.length; i++) {
    var item = fg.items[i];
    if (fg_deeper_or_same(item, target)) {
      if (item.x >= target.x && item.x + item.w <= end) {
        fg_place(item, (item.x - target.x) * scale, item.w * scale);
        continue;
      }
    } else if (item.x <= target.x && end <= item.x + item.w) {
      fg_place(item, 0, fg.width);
      continue;
    }
    item.g.style.display = "none";
  }
  fg.unzoomButton.classList.remove("hide");
}

function unzoom() {
  if (!fg) return;
  var scale = fg.total > 0 ? fg.width / fg.total : 0;
  for (var i = 0; i < fg.items.length; i++) {
    var item = fg.items[i];
    fg_place(item, item.x * scale, item.w * scale);
  }
  fg.unzoomButton.classList.add("hide");
}

// Highlights the frames whose name matches the regular expression and shows
// the share of the total they cover (nested matches counted once). Returns
// false for an invalid expression.
function search(term) {
  var re;
  try {
    re = new RegExp(term);
  } catch (err) {
    fg.details.textContent = "Invalid regular expression: " + term;
    return false;
  }
  var spans = [];
  for (var i = 0; i < fg.items.length; i++) {
    var item = fg.items[i];
    if (!item.root && (re.test(item.name) || (item.detail && re.test(item.detail)))) {
      item.rect.style.fill = "rgb(230, 0, 230)";
      spans.push([item.x, item.x + item.w]);
    } else {
      item.rect.style.fill = "";
    }
  }
  spans.sort(function (a, b) { return a[0] - b[0] || b[1] - a[1]; });
  var covered = 0;
  var reach = -1;
  for (var k = 0; k < spans.length; k++) {
    var from = Math.max(spans[k][0], reach);
    if (spans[k][1] > from) covered += spans[k][1] - from;
    reach = Math.max(reach, spans[k][1]);
  }
  var share = fg.total > 0 ? (100 * covered) / fg.total : 0;
  fg.matched.textContent = "Matched: " + share.toFixed(2) + "%";
  fg.searchButton.textContent = "Reset Search";
  fg.searching = true;
  return true;
}

function reset_search() {
  if (!fg) return;
  for (var i = 0; i < fg.items.length; i++) fg.items[i].rect.style.fill = "";
  fg.matched.textContent = " ";
  fg.searchButton.textContent = "Search";
  fg.searching = false;
}

function fg_search_prompt() {
  if (fg.searching) {
    reset_search();
    return;
  }
  var term = window.prompt("Search frames (regular expression)", "");
  if (term) search(term);
}

window.addEventListener("load", fg_init);
)JS";

}  // namespace vantelo::memtrack::flamegraph
