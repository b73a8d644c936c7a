"""``vantelo compare --html OUT``: a differential flamegraph of two reports.

One self-contained page (no request of any kind, like the report) with two
graphs, the peak memory and the CPU time: the new report's stacks, each
frame as wide as its new value, coloured by how it changed against the base
(red grown, blue shrunk, grey unchanged within the noise of
``_compare.LINE_NOISE``; the stronger the colour, the larger the change
relative to the base). Frames are matched as ``vantelo compare`` matches
lines, so moved files compare equal. Frames of the base that are gone have
no width and are not drawn; their loss shows in their parents' colour and in
the text listing. Click a frame to zoom into it, "Reset zoom" to go back.
"""

import html
import json

from . import _compare

GRAPHS = (("memory", "Peak memory", "bytes"), ("time", "CPU time", "microseconds"))


def _tree(base, new, kind):
    root = {"n": "all", "b": 0, "v": 0, "c": {}}
    for side, field in ((base, "b"), (new, "v")):
        for keys, amount in _compare.named_stacks(side, kind):
            node = root
            node[field] += amount
            for key_line, _ in keys:
                node = node["c"].setdefault(key_line, {"n": key_line, "b": 0, "v": 0, "c": {}})
                node[field] += amount
    absolute, share = _compare.LINE_NOISE[kind]

    def finish(node):
        delta = node["v"] - node["b"]
        changed = abs(delta) >= max(absolute, share * node["b"])
        node["d"] = ("grown" if delta > 0 else "shrunk") if changed else "same"
        # How strong the colour is: the change relative to the base, 1 for a
        # frame that is new or doubled.
        node["s"] = round(min(1.0, abs(delta) / node["b"]) if node["b"] else 1.0, 3)
        node["c"] = sorted((finish(c) for c in node["c"].values()), key=lambda c: -c["v"])
        return node

    return finish(root)


_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>vantelo compare: %(title)s</title>
<style>
body { font: 14px sans-serif; margin: 16px; }
.graph { position: relative; border: 1px solid #ccc; margin-bottom: 24px; }
.frame { position: absolute; height: 17px; box-sizing: border-box; border: 1px solid #fff; overflow: hidden;
         white-space: nowrap; font: 11px monospace; line-height: 15px; padding-left: 2px; cursor: pointer; }
.legend span { display: inline-block; padding: 2px 8px; margin-right: 8px; }
</style>
</head>
<body>
<h1>%(title)s</h1>
<p class="legend">Width: the new value. <span style="background:rgb(230,90,90)">grown</span>
<span style="background:rgb(90,140,230)">shrunk</span> <span style="background:#ddd">unchanged</span>
(within the noise of vantelo compare). Click a frame to zoom. <button id="reset">Reset zoom</button></p>
%(graphs)s
<script id="data" type="application/json">%(data)s</script>
<script>
(function () {
  var data = JSON.parse(document.getElementById("data").textContent);
  var ROW = 18;
  function colour(node) {
    var s = 0.25 + 0.75 * node.s;
    if (node.d === "grown") return "rgb(255," + Math.round(255 - 165 * s) + "," + Math.round(255 - 165 * s) + ")";
    if (node.d === "shrunk") return "rgb(" + Math.round(255 - 165 * s) + "," + Math.round(255 - 115 * s) + ",255)";
    return "#ddd";
  }
  function amount(unit, v) {
    return unit === "bytes" ? (v / 1048576).toFixed(1) + " MiB" : (v / 1e6).toFixed(2) + " s";
  }
  function depth(node) {
    var d = 0;
    node.c.forEach(function (c) { d = Math.max(d, depth(c)); });
    return d + 1;
  }
  function draw(graph, box, root) {
    box.textContent = "";
    var width = box.clientWidth;
    box.style.height = (depth(root) * ROW + 2) + "px";
    if (root.v <= 0) { box.textContent = "Nothing in the new report."; return; }
    function place(node, x, level) {
      var w = node.v / root.v * width;
      if (w < 0.5) return;
      var div = document.createElement("div");
      div.className = "frame " + node.d;
      div.dataset.name = node.n;
      div.style.left = x + "px";
      div.style.top = (level * ROW) + "px";
      div.style.width = w + "px";
      div.style.background = colour(node);
      var delta = node.v - node.b;
      div.title = node.n + "\\nbase " + amount(graph.unit, node.b) + ", new " + amount(graph.unit, node.v) +
        ", change " + (delta >= 0 ? "+" : "-") + amount(graph.unit, Math.abs(delta)) +
        (node.b ? " (" + (delta >= 0 ? "+" : "") + Math.round(100 * delta / node.b) + "%%)" : " (new)");
      if (w > 30) div.textContent = node.n;
      div.addEventListener("click", function () { draw(graph, box, node); });
      box.appendChild(div);
      var cx = x;
      node.c.forEach(function (c) { place(c, cx, level + 1); cx += c.v / root.v * width; });
    }
    place(root, 0, 0);
  }
  function drawAll() {
    data.forEach(function (graph) { draw(graph, document.getElementById(graph.id), graph.root); });
  }
  document.getElementById("reset").addEventListener("click", drawAll);
  drawAll();
})();
</script>
</body>
</html>
"""


def page(base, new, title):
    graphs, data = [], []
    for kind, name, unit in GRAPHS:
        if base.stacks[kind] is None or new.stacks[kind] is None:
            continue
        root = _tree(base, new, kind)
        data.append({"id": "graph-" + kind, "unit": unit, "root": root})
        graphs.append(
            '<h2>%s: base %s, new %s</h2>\n<div class="graph" id="graph-%s"></div>'
            % (name, _compare.format_amount(kind, root["b"]), _compare.format_amount(kind, root["v"]), kind)
        )
    text = json.dumps(data, separators=(",", ":")).replace("</", "<\\/")
    return _PAGE % {"title": html.escape(title), "graphs": "\n".join(graphs), "data": text}


def write(base, new, path):
    title = "%s against %s" % (new.path, base.path)
    with open(path, "w", encoding="utf-8") as f:
        f.write(page(base, new, title))
