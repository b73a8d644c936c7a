/*
 * Supplies the whole report page as one constant text with tags still to be filled in. The page
 * runs from the job's figures and summary tables through the timelines to the flamegraphs, which
 * it loads from separate files by relative path. Its head script fixes the heights of the timeline
 * boxes after loading and opens the block named in the address. The script at the end starts once
 * the document is parsed: the slider stores its range in two hidden inputs and fires an event, and
 * zoomTimelines reads those inputs to resize and shift the memory chart and the timelines
 * together.
 */
#include "report/page_template.h"

namespace vantelo::report {

// The page is self-contained: its style and script are inline and it names no
// outside resource, so a report opened without network access (a laptop, a
// cluster node) shows everything and makes no request while it loads. The only
// request it may ever make is the optional version check, emitted only when an
// address is configured.
//
// Rules for editing this template:
// - every value is inserted with {{name}} (HTML-escaped), never with the
//   unescaped forms;
// - values reach the script only through data-* attributes, where HTML
//   escaping is the right escaping; the script reads them with dataset;
// - the inline CSS and JS must not contain two opening braces in a row,
//   which would start a template tag.
std::string_view index_html_template() {
  // The named delimiter is needed because the onclick attributes contain a closing parenthesis
  // followed by a quote, which would end a plain raw string. In the slider, the start handle must
  // stay before the end handle in the markup, since handles, values and inputs are paired by
  // position. For a range of 25 to 75, zoomTimelines gets a span of 0.5, makes the view 200% wide
  // and sets its left to -50%; headings move by 25% to stay at the visible edge. MIN_GAP of 0.5
  // caps the width at 20000%.
  static constexpr std::string_view TEMPLATE = R"TEMPLATE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Vantelo Profiling Report ({{finish_time}})</title>
<style>
/* Base layout and typography. */
*, *::before, *::after { box-sizing: border-box; }
html { font-size: 100%; }
body { margin: 0; padding: 0; background: #fefefe; color: #0a0a0a; -webkit-font-smoothing: antialiased; }
.grid-container { max-width: 75rem; margin: 0 auto; padding: 0 0.9375rem; }
h1, h2, h3, h4, h5 { font-weight: normal; line-height: 1.4; margin: 0 0 0.5rem; }
h1 { font-size: 2.5rem; }
h2 { font-size: 2rem; }
h3 { font-size: 1.6rem; }
h4 { font-size: 1.4rem; }
h5 { font-size: 1.15rem; }
p { margin: 0 0 1rem; }
ul { margin: 0 0 1rem 1.25rem; padding: 0; }
a { color: #1779ba; text-decoration: none; }
a:hover, a:focus { color: #1468a0; }
code { padding: 0.125rem 0.3125rem 0.0625rem; border: 1px solid #cacaca; background: #e6e6e6;
       font-family: Consolas, 'Liberation Mono', Courier, monospace; font-size: 0.9em; word-break: break-all; }
hr { clear: both; height: 0; margin: 1.25rem auto; border: 0; border-bottom: 1px solid #cacaca; }
details > *:not(summary) { margin-left: 0.5rem; }
.text-center { text-align: center; }
.button { display: inline-block; vertical-align: middle; margin: 0 0 1rem; padding: 0.85em 1em; border: 1px solid transparent;
          border-radius: 0; font: inherit; font-size: 0.9rem !important; line-height: 1; text-align: center; cursor: pointer;
          background: #1779ba; color: #fefefe; }
.button:hover, .button:focus { background: #14679e; color: #fefefe; }
object:fullscreen { background: #ffffff; }

/* The two-handle range slider above the timelines. */
/* Its side margins match the time axis padding, so a handle sits exactly
   over the time it selects. */
.slider { position: relative; height: 0.5rem; margin: 1rem 10px 0; background: #e6e6e6; cursor: pointer;
          user-select: none; touch-action: none; }
.slider-fill { position: absolute; top: 0; left: 0; height: 0.5rem; background: #cacaca; }
.slider-handle { position: absolute; top: 50%; left: 0; z-index: 1; width: 1.2rem; height: 1.2rem;
                 transform: translate(-50%, -50%); background: #1779ba; cursor: grab; touch-action: none; }
.slider-handle:focus, .slider-handle.is-dragging { background: #14679e; outline: none; }
.slider-handle.is-dragging { cursor: grabbing; }
.timeline-area { width: 100%; background: #fcfcfc; }
/* Padding, not the slider's margin, makes the room below the slider, so the
   sticky header's background covers it while the timelines scroll under. */
.timeline-sticky { position: sticky; top: 0; z-index: 10; padding-bottom: 1.25rem; background: #fcfcfc;
                   box-shadow: 0 2px 3px -2px #999999; }
.timeline-axis { display: block; width: 100%; padding-left: 10px; padding-right: 10px; }

/* The summary: figures, then the two top-10 tables side by side where there
   is room for both, one above the other where there is not. */
.notice { padding: 0.5rem 0.75rem; border-left: 4px solid #d62728; background: #fdf0f0; }
.figures { display: flex; flex-wrap: wrap; gap: 0.1rem 2rem; margin: 0 0 0.5rem; }
.figures > div { display: flex; gap: 0.5rem; min-width: 0; }
.figures > div.wide { flex-basis: 100%; }
.figures dt { font-weight: bold; white-space: nowrap; }
.figures dd { margin: 0; min-width: 0; }
.small-print { font-size: 14px; margin: 0.25rem 0 0.5rem; }
.top-tables { display: grid; grid-template-columns: repeat(auto-fit, minmax(28rem, 1fr)); gap: 0 2rem; }
.top-table { min-width: 0; }
.top-table h3 { margin-top: 0.5rem; font-size: 1.2rem; }
.top-table table { width: 100%; border-collapse: collapse; font-size: 15px; line-height: 1.3; }
.top-table th { text-align: left; border-bottom: 1px solid #cacaca; }
.top-table td { padding: 0.1rem 0.4rem 0.1rem 0; border-bottom: 1px solid #eeeeee; vertical-align: top; }
.top-table td.where { font-family: Consolas, 'Liberation Mono', 'DejaVu Sans Mono', monospace; font-size: 14px;
                      overflow-wrap: anywhere; }
.top-table td.amount, .top-table td.share { text-align: right; white-space: nowrap; }
/* Tracked memory over time, zoomed with the timelines. */
.memory-chart img { display: block; width: 100%; height: 120px; }
/* A thread timeline shows its top frames; deeper ones scroll inside the
   box (or drag its corner), so deep stacks never push the rest down. */
.svg-container { max-height: 360px; }
</style>
<style>
body { font-family: 'Helvetica Neue','Arial Nova',Helvetica,Arial,sans-serif !important; line-height: 1.4 !important; font-size: 18px !important; }
summary { text-decoration: underline; }
details { cursor: pointer; }
h1, h2, h3 { margin-top: 2rem; }
.svg-container { resize: vertical; overflow-y: scroll; height: fit-content; }
.svg-container-2 { padding: 10px; }
.slider-handle { box-shadow: 1px 1px 2px #666666; }
.timeline-headline { position: relative; margin-bottom: 10px; padding-bottom: 0; margin-left: 10px; }
/* The summary has to fit the first screen with the memory chart below it. */
h1 { font-size: 1.8rem; margin-top: 0.75rem; }
h2 { font-size: 1.6rem; margin-top: 1rem; }
/* Side by side while closed; an opened one takes the whole line. */
.inline-details details { display: inline-block; margin-right: 2rem; vertical-align: top; }
.inline-details details[open] { display: block; }
</style>
<script>
// Tries the standard call first, then the prefixed variants of other engines.
function requestFullScreen(element) {
  var request = element.requestFullscreen || element.webkitRequestFullscreen ||
      element.webkitRequestFullScreen || element.mozRequestFullScreen || element.msRequestFullscreen;
  if (!request) {
    return Promise.reject(new Error("full screen is not supported"));
  }
  try {
    return Promise.resolve(request.call(element));
  } catch (e) {
    return Promise.reject(e);
  }
}

function fullScreen(id) {
  var element = document.getElementById(id);
  if (!element) {
    return;
  }
  var previousHeight = element.style.height;
  element.style.height = "100%";
  var restore = function () { element.style.height = previousHeight; };
  requestFullScreen(element).then(restore, restore);
}

// Pins each timeline box to the height it has (its graph's, capped by the
// stylesheet), so zooming in (which makes its graph taller) scrolls inside
// the box instead of growing the page; dragging its corner still resizes it.
function loaded() {
  var containers = document.getElementsByClassName("svg-container");
  for (var i = 0; i < containers.length; i++) {
    if (containers[i].dataset.pinned) {
      continue;
    }
    containers[i].style.height = containers[i].offsetHeight + "px";
    containers[i].style.maxHeight = "none";
    containers[i].dataset.pinned = "1";
  }
}

// A link to a graph block opens it (blocks start closed).
function openLinkedBlock() {
  var target = location.hash ? document.getElementById(location.hash.substring(1)) : null;
  if (target && target.tagName === "DETAILS") {
    target.open = true;
  }
}
window.addEventListener("hashchange", openLinkedBlock);

window.addEventListener("load", function () {
  loaded();
  setTimeout(loaded, 1000);
});
</script>
</head>
<body>
<div class="grid-container">
<h1>Vantelo Performance + Memory Profiling</h1>

{{#notices}}
<p class="notice">{{text}}</p>
{{/notices}}
<h2>Job and system info</h2>
<dl class="figures">
<div><dt>Job ID</dt><dd><code>{{job_id}}</code></dd></div>
{{#has_wall_time}}<div><dt>Wall time</dt><dd id="wallTime">{{wall_time}}</dd></div>{{/has_wall_time}}
{{#has_cpu_time}}<div><dt>CPU time</dt><dd id="cpuTime">{{cpu_time}}</dd></div>{{/has_cpu_time}}
<div><dt>Peak memory</dt><dd id="peakMemory">{{peak_memory}}{{#has_peak_at}}, reached {{peak_at}} after the start{{/has_peak_at}}</dd></div>
{{#has_memory_limit}}<div><dt>Memory limit (cgroup)</dt><dd id="memoryLimit">{{memory_limit}}</dd></div>{{/has_memory_limit}}
<div class="wide"><dt>Command</dt><dd><code>{{command_line}}</code></dd></div>
</dl>
<div class="top-tables">
<div class="top-table">
<h3>Top lines by memory at the peak</h3>
<table id="topMemory">
<thead><tr><th>Line</th><th>Memory</th><th>Share</th></tr></thead>
<tbody>
{{#top_memory}}
<tr><td class="where"><a href="#peak-memory-reversed-block" title="{{full_where}}">{{where}}</a></td><td class="amount">{{amount}}</td><td class="share">{{share}}</td></tr>
{{/top_memory}}
{{^top_memory}}
<tr><td colspan="3">No memory was tracked at the peak.</td></tr>
{{/top_memory}}
</tbody>
</table>
</div>
<div class="top-table">
<h3>Top lines by time</h3>
<table id="topTime">
<thead><tr><th>Line</th><th>Time</th><th>Share</th></tr></thead>
<tbody>
{{#top_time}}
<tr><td class="where"><a href="#performance-reversed-block" title="{{full_where}}">{{where}}</a></td><td class="amount">{{amount}}</td><td class="share">{{share}}</td></tr>
{{/top_time}}
{{^top_time}}
<tr><td colspan="3">No thread was seen running.</td></tr>
{{/top_time}}
</tbody>
</table>
</div>
</div>
<p class="small-print">Shares of memory are of the peak. Time counts samples of threads running or in uninterruptible wait (usually disk I/O), 47 ms each, added up over threads; waiting does not count.
Data: <a href="peak-memory.speedscope.json" id="exportMemory">memory at the peak</a> and <a href="performance.speedscope.json" id="exportRuntime">runtime samples</a> as speedscope JSON; <a href="peak-memory.prof">peak-memory.prof</a> and <a href="performance.prof">performance.prof</a> as collapsed stacks.</p>
<p class="small-print">Vantelo version: {{version}} <span id="latestVanteloVersion" style="color: #ee1111"></span></p>
<details>
<summary>More details</summary>
<ul>
<li>Job started: {{start_time}}</li>
<li>Job finished: {{finish_time}}</li>
<li>Command: <code>{{command_line}}</code></li>
<li>Hostname: {{hostname}}</li>
<li>Python version: {{python_version}}</li>
<li>OS: {{os}}</li>
<li>Available CPUs: {{available_cpus}} <small>(logical CPUs, including where relevant the impact of hyperthreading, schedaffinity, and cgroups/containers)</small></li>
</ul>
</details>

<h2>Runtime performance: per-thread timeline</h2>
<div class="inline-details">
<details>
<summary>What information does this graph provide?</summary>
<p>Time runs from left to right. Each thread has its own graph, showing which code it was running at each moment: the
stack of calls is read from top (outermost) to bottom (innermost), and each stack ends with whether the thread was
running on the CPU or waiting, for example for I/O or for a lock.</p>
<p>The graph is sampled, approximately 500-1000 samples are taken, spread out evenly across the job's runtime.
Each sample is ~47ms of runtime in a single thread that is alive at that moment time.</p>
</details>
<details>
<summary>Tips and tricks</summary>
<ul>
<li>Drag the sliders on top to zoom in.</li>
<li>Hover over a frame to see the full text as a tooltip.</li>
<li>You can resize each thread timeline vertically by dragging the bottom-right corner.</li>
</ul>
</details>
</div>
</div>

<div class="timeline-area">
<div class="timeline-sticky">
<object class="timeline-axis" data="performance/timeline_axis.svg" type="image/svg+xml" width="100%"></object>
<div class="slider" id="timelineSlider" data-slider data-initial-start="0" data-initial-end="100">
<span class="slider-handle" data-slider-handle role="slider" tabindex="1" aria-label="Start of the shown time range" aria-controls="timelineStartPercentage"></span>
<span class="slider-fill" data-slider-fill></span>
<span class="slider-handle" data-slider-handle role="slider" tabindex="1" aria-label="End of the shown time range" aria-controls="timelineEndPercentage"></span>
<input type="hidden" id="timelineStartPercentage">
<input type="hidden" id="timelineEndPercentage">
</div>
</div>
<div style="overflow-x: hidden">
<div id="timelineView" style="position: relative">
{{#has_memory_chart}}
<h5 class="timeline-headline" id="memoryChartTitle">Tracked memory over time (top of the chart: {{peak_memory}}{{#has_peak_at}}; red line: the peak, {{peak_at}} after the start{{/has_peak_at}})</h5>
<div class="memory-chart" id="memoryChart"><img src="performance/memory.svg" alt="Tracked memory over time"></div>
<hr>
{{/has_memory_chart}}
{{#timelines}}
{{#process_heading}}
<hr>
<h4 class="timeline-headline">{{heading}}</h4>
{{/process_heading}}
{{#thread_timeline}}
<h5 class="timeline-headline">{{title}}</h5>
<div class="svg-container"><object data="{{path}}" type="image/svg+xml" width="100%"></object></div>
<hr>
{{/thread_timeline}}
{{#native_thread_counts}}
<h5 class="timeline-headline">{{title}}</h5>
<div class="svg-container-2"><img src="{{path}}" alt="{{title}}" style="width: 100%; height: 288px; max-height: 288px"></div>
<hr>
{{/native_thread_counts}}
{{/timelines}}
</div>
</div>
</div>

<div class="grid-container">
<h2>Memory profiling: combined flamegraph</h2>
<details>
<summary>What information does this graph provide?</summary>
<p>These graphs show the memory that was allocated at the moment the job's memory usage reached its peak, and which
code allocated it. Wider (and redder) bars mean more memory. The left-to-right order has no meaning.</p>
<p>The normal graph starts from the entry point of the program at the top and splits into the calls that led to each
allocation. The reversed graph starts from the code that allocated the memory and shows the callers below it, which
helps when the same allocating function is reached from many places.</p>
</details>
<details>
<summary>Known limitations</summary>
<ul>
<li>OpenBLAS allocations are currently omitted, since they tend to be misleading.</li>
</ul>
</details>

<details id="peak-memory-block" open>
<summary><b>Normal memory graph</b></summary>
<p class="text-center"><button class="button" onclick="fullScreen('peak-memory-svg')">Full screen</button> · <a href="peak-memory.svg" target="_blank"><button class="button">Open in new window</button></a></p>
<object data="peak-memory.svg" type="image/svg+xml" id="peak-memory-svg" width="100%"></object>
</details>
<br><br><br>

<details id="peak-memory-reversed-block">
<summary><b>Reversed memory graph</b></summary>
<p class="text-center"><button class="button" onclick="fullScreen('peak-memory-reversed-svg')">Full screen</button> · <a href="peak-memory-reversed.svg" target="_blank"><button class="button">Open in new window</button></a></p>
<object data="peak-memory-reversed.svg" type="image/svg+xml" id="peak-memory-reversed-svg" width="100%"></object>
</details>
<br><br><br>

<h2>Runtime performance: combined flamegraph</h2>
<details>
<summary>What information does this graph provide?</summary>
<p>This graph combines the samples of all the threads shown in the timeline above. The width of a bar is its share of
the runtime. The left-to-right order has no meaning.</p>
<p><b>You usually don't want to use this graph for multithreaded or multiprocessing jobs; use the timeline instead if possible.</b>
Every thread that sits waiting adds its waiting time to the graph, which shrinks the share of the threads doing the
actual work.</p>
</details>

<details id="performance-block">
<summary><b>Combined threads flamegraph</b></summary>
<p class="text-center"><button class="button" onclick="fullScreen('performance-svg')">Full screen</button> · <a href="performance.svg" target="_blank"><button class="button">Open in new window</button></a></p>
<object data="performance.svg" type="image/svg+xml" id="performance-svg" width="100%"></object>
</details>
<br><br><br>

<details id="performance-reversed-block">
<summary><b>Reversed threads flamegraph</b></summary>
<p class="text-center"><button class="button" onclick="fullScreen('performance-reversed-svg')">Full screen</button> · <a href="performance-reversed.svg" target="_blank"><button class="button">Open in new window</button></a></p>
<object data="performance-reversed.svg" type="image/svg+xml" id="performance-reversed-svg" width="100%"></object>
</details>
<br><br><br>
</div>

{{#has_version_check}}
<script id="versionCheck" data-url="{{version_check_url}}" data-version="{{version}}">
// Only present when a package index address is configured.
(function () {
  var settings = document.currentScript.dataset;
  async function checkLatestVersion() {
    try {
      var response = await fetch(settings.url, { cache: "no-store" });
      if (!response.ok) {
        return;
      }
      var latest = (await response.json()).info.version;
      if (typeof latest === "string" && latest !== settings.version) {
        // textContent, not markup: the answer comes from the network.
        document.getElementById("latestVanteloVersion").textContent =
            "(Out-of-date; latest version is " + latest + ")";
      }
    } catch (e) {
      // Offline or no answer: the page simply shows no notice.
    }
  }
  window.addEventListener("load", checkLatestVersion);
})();
</script>
{{/has_version_check}}
<script>
// Two-handle range slider. Each handle's value (a percentage) is kept in the
// hidden input its aria-controls names; every move fires "moved.zf.slider" on
// the slider element.
function initRangeSlider(slider) {
  var handles = slider.querySelectorAll("[data-slider-handle]");
  var fill = slider.querySelector("[data-slider-fill]");
  var inputs = [document.getElementById(handles[0].getAttribute("aria-controls")),
                document.getElementById(handles[1].getAttribute("aria-controls"))];
  // The handles never meet: a zero-width range would mean an infinite zoom.
  var MIN_GAP = 0.5;
  var values = [Number(slider.dataset.initialStart || 0), Number(slider.dataset.initialEnd || 100)];
  var pending = false;

  function clamp(which, value) {
    if (which === 0) {
      return Math.max(0, Math.min(value, values[1] - MIN_GAP));
    }
    return Math.min(100, Math.max(value, values[0] + MIN_GAP));
  }

  function show() {
    for (var i = 0; i < 2; i++) {
      handles[i].style.left = values[i] + "%";
      handles[i].setAttribute("aria-valuenow", values[i].toFixed(1));
      handles[i].setAttribute("aria-valuemin", "0");
      handles[i].setAttribute("aria-valuemax", "100");
      inputs[i].value = values[i];
    }
    fill.style.left = values[0] + "%";
    fill.style.width = (values[1] - values[0]) + "%";
  }

  function announce() {
    // One event per animation frame at most: a drag moves many times per frame.
    if (pending) {
      return;
    }
    pending = true;
    requestAnimationFrame(function () {
      pending = false;
      slider.dispatchEvent(new CustomEvent("moved.zf.slider", { bubbles: true }));
    });
  }

  function setValue(which, value) {
    values[which] = clamp(which, value);
    show();
    announce();
  }

  function percentAt(clientX) {
    var rect = slider.getBoundingClientRect();
    return rect.width > 0 ? (clientX - rect.left) / rect.width * 100 : 0;
  }

  // -1: no drag. UNDECIDED: the press hit two handles lying on top of each
  // other; the first move picks the one that can go that way.
  var UNDECIDED = 2;
  var dragging = -1;
  var pressedAt = 0;
  function beginDrag(which) {
    dragging = which;
    handles[which].classList.add("is-dragging");
    handles[which].focus();
  }
  slider.addEventListener("pointerdown", function (event) {
    var at = percentAt(event.clientX);
    var which = Array.prototype.indexOf.call(handles, event.target);
    var handlePercent = handles[0].offsetWidth / Math.max(1, slider.offsetWidth) * 100;
    slider.setPointerCapture(event.pointerId);
    event.preventDefault();
    if (which >= 0 && values[1] - values[0] < handlePercent) {
      dragging = UNDECIDED;
      pressedAt = at;
      return;
    }
    if (which < 0) {
      // A press on the bar moves the nearer handle there.
      which = Math.abs(at - values[0]) <= Math.abs(at - values[1]) ? 0 : 1;
      setValue(which, at);
    }
    beginDrag(which);
  });
  slider.addEventListener("pointermove", function (event) {
    var at = percentAt(event.clientX);
    if (dragging === UNDECIDED) {
      if (at === pressedAt) {
        return;
      }
      beginDrag(at < pressedAt ? 0 : 1);
    }
    if (dragging >= 0) {
      setValue(dragging, at);
    }
  });
  var stop = function () {
    if (dragging >= 0 && dragging !== UNDECIDED) {
      handles[dragging].classList.remove("is-dragging");
    }
    dragging = -1;
  };
  slider.addEventListener("pointerup", stop);
  slider.addEventListener("pointercancel", stop);

  for (var i = 0; i < 2; i++) {
    (function (which) {
      handles[which].addEventListener("keydown", function (event) {
        var step = event.shiftKey ? 10 : 1;
        var target = null;
        if (event.key === "ArrowLeft" || event.key === "ArrowDown") target = values[which] - step;
        if (event.key === "ArrowRight" || event.key === "ArrowUp") target = values[which] + step;
        if (event.key === "Home") target = 0;
        if (event.key === "End") target = 100;
        if (target !== null) {
          setValue(which, target);
          event.preventDefault();
        }
      });
    })(i);
  }
  show();
}

// Zooms and shifts the timelines to the slider's range; the headings move the
// other way, so they stay at the left edge of what is shown.
function zoomTimelines() {
  var start = parseFloat(document.getElementById("timelineStartPercentage").value);
  var end = parseFloat(document.getElementById("timelineEndPercentage").value);
  var span = (end - start) / 100;
  if (!(span > 0)) {
    return;
  }
  var view = document.getElementById("timelineView");
  var width = 100 / span;
  var left = -start / span;
  view.style.width = width + "%";
  view.style.left = left + "%";
  var headlines = document.getElementsByClassName("timeline-headline");
  for (var i = 0; i < headlines.length; i++) {
    headlines[i].style.left = (-(left / width) * 100) + "%";
  }
}

function ready() {
  var slider = document.getElementById("timelineSlider");
  initRangeSlider(slider);
  slider.addEventListener("moved.zf.slider", zoomTimelines);
  // A row of a summary table opens the graph it links to, also when the
  // address already names it (no hashchange then).
  document.addEventListener("click", function (event) {
    var link = event.target.closest ? event.target.closest("a[href^='#']") : null;
    var target = link ? document.getElementById(link.getAttribute("href").substring(1)) : null;
    if (target && target.tagName === "DETAILS") {
      target.open = true;
    }
  });
  openLinkedBlock();
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", ready);
} else {
  ready();
}
</script>
</body>
</html>
)TEMPLATE";
  // The view refers to a string literal, which lives as long as the program, so a caller may keep
  // it without copying the text. Element ids in the page are links between its parts: rows of the
  // memory table point at peak-memory-reversed-block and rows of the time table at
  // performance-reversed-block, and the click handler opens the target only if it is a details
  // element. Renaming such an id means changing its links too. A table without rows falls to its
  // inverted section, which prints one row of explanation instead of an empty body.
  return TEMPLATE;
}

}  // namespace vantelo::report
