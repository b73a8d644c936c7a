#pragma once
// The stylesheet and the script embedded in every flamegraph.
//
// The script reads its settings from data attributes of <svg id="frames">:
// data-total (the root's count), data-width (frame area width in pixels),
// data-char-width (pixels per character, for cutting texts), data-text-dy
// (a frame's text baseline below its top), data-inverted ("1" when the root
// is at the top) and data-zoom ("1" when a click zooms).
// Each frame <g> carries data-x and data-w, its start and count in count
// units, so zoom and search work on exact integers rather than rounded
// pixels. A frame's name is the first line of its <title> without the
// trailing " (...)"; a second line, when present, is its detail (searched
// too). A frame too narrow for any text has no <text>; one is added when a
// zoom makes room for it.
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

// A title is the shown name, " (count, share)", and optionally a line
// break and a detail (the full location).
function fg_name_of(title) {
  var first = title.split("\n")[0];
  var cut = first.lastIndexOf(" (");
  return cut >= 0 ? first.substring(0, cut) : first;
}

function fg_detail_of(title) {
  var brk = title.indexOf("\n");
  return brk >= 0 ? title.substring(brk + 1) : "";
}

function fg_init() {
  var frames = document.getElementById("frames");
  if (!frames) return;
  fg = {
    frames: frames,
    total: Number(frames.getAttribute("data-total")),
    width: Number(frames.getAttribute("data-width")),
    charWidth: Number(frames.getAttribute("data-char-width")),
    textDy: Number(frames.getAttribute("data-text-dy")),
    inverted: frames.getAttribute("data-inverted") === "1",
    zoomOnClick: frames.getAttribute("data-zoom") === "1",
    details: document.getElementById("details"),
    unzoomButton: document.getElementById("unzoom"),
    searchButton: document.getElementById("search"),
    matched: document.getElementById("matched"),
    items: [],
    byGroup: new Map(),
    searching: false
  };
  var groups = frames.getElementsByTagName("g");
  for (var i = 0; i < groups.length; i++) {
    var g = groups[i];
    var title = g.getElementsByTagName("title")[0].textContent;
    var rect = g.getElementsByTagName("rect")[0];
    var item = {
      g: g,
      rect: rect,
      text: g.getElementsByTagName("text")[0] || null,
      title: title,
      name: fg_name_of(title),
      detail: fg_detail_of(title),
      x: Number(g.getAttribute("data-x")),
      w: Number(g.getAttribute("data-w")),
      y: Number(rect.getAttribute("y")),
      root: i === 0
    };
    fg.items.push(item);
    fg.byGroup.set(g, item);
  }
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
