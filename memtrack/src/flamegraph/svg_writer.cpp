// Draws a Layout as an SVG document; see flamegraph.h for the document's
// shape that callers rely on.
#include <algorithm>
#include <unordered_map>

#include "flamegraph/flamegraph.h"
#include "flamegraph/layout.h"
#include "flamegraph/postprocess.h"
#include "flamegraph/script.h"
#include "memorytracking/callstack.h"
#include "util/svg.h"
#include "vantelo/util/saturating.h"

namespace vantelo::memtrack::flamegraph {
namespace {

using svg::append_attribute;
using svg::append_integer;
using svg::append_number;
using svg::append_text;

constexpr double X_PAD = 10;

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// Warm colours from a hash of the name, so one function has one colour in
// every graph. (Colouring by width is done by the script, from the share.)
Rgb name_colour(std::string_view name) {
  const std::uint64_t h = fnv1a(name);
  const auto part = [h](int shift) { return static_cast<double>((h >> shift) & 0xFF) / 255.0; };
  return {static_cast<std::uint8_t>(205 + 50 * part(0)), static_cast<std::uint8_t>(230 * part(8)),
          static_cast<std::uint8_t>(55 * part(16))};
}

// "#rrggbb": the shortest colour text, written once per name.
void append_hex_colour(std::string& out, Rgb c) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  out += '#';
  for (std::uint8_t v : {c.r, c.g, c.b}) {
    out += DIGITS[v >> 4];
    out += DIGITS[v & 0xF];
  }
}

void append_rgb(std::string& out, Rgb c) {
  out += "rgb(";
  append_integer(out, c.r);
  out += ',';
  append_integer(out, c.g);
  out += ',';
  append_integer(out, c.b);
  out += ')';
}

// Frame name -> class, from "name\tclass=value\t..." lines.
std::unordered_map<std::string_view, std::string_view> parse_classes(std::string_view attributes) {
  std::unordered_map<std::string_view, std::string_view> classes;
  while (!attributes.empty()) {
    const std::size_t eol = attributes.find('\n');
    std::string_view line = attributes.substr(0, eol);
    attributes.remove_prefix(eol == std::string_view::npos ? attributes.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) continue;
    const std::string_view name = line.substr(0, tab);
    std::string_view rest = line.substr(tab + 1);
    while (!rest.empty()) {
      const std::size_t next = rest.find('\t');
      const std::string_view pair = rest.substr(0, next);
      rest.remove_prefix(next == std::string_view::npos ? rest.size() : next + 1);
      constexpr std::string_view key = "class=";
      if (pair.starts_with(key) && pair.size() > key.size()) classes[name] = pair.substr(key.size());
    }
  }
  return classes;
}

bool is_generic_font_family(std::string_view font) {
  for (std::string_view generic : {"serif", "sans-serif", "monospace", "cursive", "fantasy", "system-ui"}) {
    if (font == generic) return true;
  }
  return false;
}

// A font name as a CSS value: generic families bare (quoted, they would name
// a font called "monospace"), others quoted without characters that could end
// the string.
void append_font_family(std::string& out, std::string_view font) {
  out += "font-family:";
  if (is_generic_font_family(font)) {
    out += font;
  } else {
    std::string cleaned;
    for (char c : font) {
      if (c != '"' && c != '\\' && c != ';' && c != '\n') cleaned += c;
    }
    out += '"';
    append_text(out, cleaned);
    out += '"';
  }
  out += ';';
}

}  // namespace

util::Result<std::string> render(std::span<const std::string> lines, const Options& options) {
  util::Result<Layout> laid_out = layout_frames(lines, options);
  if (!laid_out) return laid_out.error();
  const Layout& layout = *laid_out;

  const double width = std::max(options.image_width, 2 * X_PAD + 1);
  const double frames_width = width - 2 * X_PAD;
  const double px_per_count = layout.total > 0 ? frames_width / static_cast<double>(layout.total) : 0;
  const double fh = options.frame_height;
  const double fs = options.font_size;
  const double char_width = std::max(fs * options.font_width, 0.1);
  const bool zoom = options.zoom_on_click.value_or(!options.flame_chart);

  // Narrow frames are dropped before anything is measured, so the image is
  // only as tall as what is drawn. A callee is never wider than its caller,
  // so nothing drawn loses its caller.
  std::vector<const FrameBox*> visible;
  visible.reserve(layout.frames.size());
  std::uint32_t max_depth = 0;
  for (const FrameBox& f : layout.frames) {
    if (f.depth > 0 && static_cast<double>(f.count) * px_per_count < options.min_width) continue;
    visible.push_back(&f);
    max_depth = std::max(max_depth, f.depth);
  }

  const bool has_title = !options.title.empty();
  const double title_y = fs * 2;
  const double subtitle_y = title_y + fs * 1.5;
  const double frames_top = (options.subtitle ? subtitle_y : title_y) + fs;
  const double frames_height = visible.empty() ? 0 : (max_depth + 1) * fh;
  const double details_y = frames_top + frames_height + fs * 1.5;
  const double height = details_y + fs * 0.75;

  std::string out;
  out.reserve(16384 + visible.size() * 16);
  out += "<?xml version=\"1.0\" standalone=\"no\"?>\n";
  out += "<svg version=\"1.1\"";
  append_attribute(out, "width", width);
  append_attribute(out, "height", height);
  out += " viewBox=\"0 0 ";
  append_number(out, width);
  out += ' ';
  append_number(out, height);
  out += "\" xmlns=\"http://www.w3.org/2000/svg\">\n";

  out += "    <style type=\"text/css\">\ntext { ";
  append_font_family(out, options.font_type);
  out += " font-size:";
  append_number(out, fs);
  out += "px; fill:rgb(0,0,0); }\n#title { font-size:";
  append_number(out, fs * 1.2);
  out += "px; }\n#frames rect { height:";
  // Every frame has the same height: one rule instead of an attribute each.
  append_number(out, fh - 1);
  out += "px; }\n";
  out += STYLE_SHEET;
  out += "    </style>\n";
  out += "    <script type=\"text/ecmascript\"><![CDATA[";
  out += SCRIPT;
  out += "]]></script>\n";

  if (options.background) {
    out += "    <rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"";
    append_rgb(out, *options.background);
    out += "\"/>\n";
  } else {
    out +=
        "    <defs><linearGradient id=\"background\" y1=\"0\" y2=\"1\" x1=\"0\" x2=\"0\">"
        "<stop stop-color=\"#eeeeee\" offset=\"5%\"/><stop stop-color=\"#eeeeb0\" offset=\"95%\"/>"
        "</linearGradient></defs>\n"
        "    <rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"url(#background)\"/>\n";
  }

  const auto text_element = [&](std::string_view id, double x, double y, std::string_view text,
                                std::string_view extra = {}) {
    out += "    <text id=\"";
    out += id;
    out += '"';
    out += extra;
    append_attribute(out, "x", x);
    append_attribute(out, "y", y);
    out += '>';
    append_text(out, text);
    out += "</text>\n";
  };
  if (has_title) text_element("title", width / 2, title_y, options.title);
  if (options.subtitle) text_element("subtitle", width / 2, subtitle_y, *options.subtitle);
  text_element("unzoom", X_PAD, title_y, "Reset Zoom", " class=\"hide\"");
  text_element("search", width - X_PAD, title_y, "Search");
  text_element("details", X_PAD, details_y, " ");
  text_element("matched", width - X_PAD, details_y, " ");

  if (!visible.empty()) {
    // Seen only where the script does not run (an image viewer): the
    // frames are data until it draws them.
    text_element("unscripted", width / 2, frames_top + fh,
                 "The frames are drawn by this graph's script: open it in a web browser.", " text-anchor=\"middle\"");
  }

  out += "    <svg id=\"frames\"";
  append_attribute(out, "x", X_PAD);
  append_attribute(out, "y", frames_top);
  append_attribute(out, "width", frames_width);
  append_attribute(out, "height", frames_height);
  out += " data-total=\"";
  append_integer(out, layout.total);
  out += '"';
  append_attribute(out, "data-width", frames_width);
  out += " data-char-width=\"";
  out += std::to_string(char_width);
  out += '"';
  append_attribute(out, "data-frame-height", fh);
  append_attribute(out, "data-text-dy", fh / 2 + fs * 0.35);
  out += " data-max-depth=\"";
  append_integer(out, max_depth);
  out += "\" data-inverted=\"";
  out += options.inverted ? '1' : '0';
  out += "\" data-zoom=\"";
  out += zoom ? '1' : '0';
  out += "\" data-colour-by-width=\"";
  out += options.colour_by_width ? '1' : '0';
  out += '"';
  if (options.counts_are_bytes) {
    out += " data-bytes=\"1\"";
  } else {
    svg::append_text_attribute(out, "data-count-name", options.count_name);
  }
  out += ">\n";

  // Each distinct name once: a large graph draws a few thousand functions
  // and source lines in tens of thousands of frames.
  const auto classes = parse_classes(options.function_attributes);
  std::unordered_map<std::string_view, std::uint32_t> label_of;
  std::vector<std::uint32_t> frame_labels;
  frame_labels.reserve(visible.size());
  std::string labels;
  // Details are "file:line": each file once, a detail its index and the rest.
  std::unordered_map<std::string_view, std::uint32_t> prefix_of;
  std::string prefixes;
  std::string unmasked;
  for (const FrameBox* f : visible) {
    const auto [it, added] = label_of.try_emplace(f->name, static_cast<std::uint32_t>(label_of.size()));
    frame_labels.push_back(it->second);
    if (!added) continue;
    // The name as shown: the part before the detail mark, unmasked when it
    // may hold source-line masks (all marks start with a byte that plain
    // ASCII names never contain). The detail goes to the tooltip only.
    std::string_view shown = f->name;
    std::string_view detail;
    if (options.source_marks && f->name.find_first_of("\xE1\xE2\xEF") != std::string_view::npos) {
      if (const std::size_t mark = shown.find(FRAME_DETAIL_MARK); mark != std::string_view::npos) {
        detail = shown.substr(mark + FRAME_DETAIL_MARK.size());
        shown = shown.substr(0, mark);
      }
      unmasked = unmask_source_text(shown);
      shown = unmasked;
    }
    const auto class_it = classes.find(f->name);
    const std::string_view css_class = class_it == classes.end() ? std::string_view() : class_it->second;
    labels += labels.empty() ? "\n[" : ",\n[";
    svg::append_script_string(labels, shown);
    // Trailing empty fields are left out.
    if (const std::size_t colon = detail.rfind(':'); colon != std::string_view::npos) {
      const auto [prefix, new_prefix] =
          prefix_of.try_emplace(detail.substr(0, colon), static_cast<std::uint32_t>(prefix_of.size()));
      if (new_prefix) {
        if (!prefixes.empty()) prefixes += ',';
        svg::append_script_string(prefixes, prefix->first);
      }
      labels += ",[";
      append_integer(labels, prefix->second);
      labels += ',';
      svg::append_script_string(labels, detail.substr(colon));
      labels += ']';
    } else if (!detail.empty() || !css_class.empty() || !options.colour_by_width) {
      labels += ',';
      svg::append_script_string(labels, detail);
    }
    if (!css_class.empty() || !options.colour_by_width) {
      labels += ',';
      svg::append_script_string(labels, css_class);
    }
    if (!options.colour_by_width) {
      labels += ",\"";
      append_hex_colour(labels, name_colour(f->name));
      labels += '"';
    }
    labels += ']';
  }

  out += "<script type=\"application/json\" id=\"frame-data\"><![CDATA[{\"prefixes\":[";
  out += prefixes;
  out += "],\n\"labels\":[";
  out += labels;
  out += "],\n\"frames\":[";
  // Four numbers a frame, in pre-order: label, rise, gap, count. The rise is
  // how many levels above the frame before it the frame is drawn, plus one:
  // 0 for a first callee (every chain of calls), 1 for a sibling. The gap is
  // the frame's start less where it would start if it touched its
  // neighbour: its caller's start for a first callee, else the end of the
  // frame before it at its depth. It is 0 but where narrow frames were left
  // out or a flame chart's column has no frame at that depth.
  std::vector<std::uint64_t> ends(max_depth + 1, 0);
  std::int64_t previous_depth = -1;
  std::uint64_t previous_start = 0;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    const FrameBox& f = *visible[i];
    const bool first_callee = static_cast<std::int64_t>(f.depth) > previous_depth;
    const std::uint64_t natural = first_callee ? previous_start : ends[f.depth];
    if (i != 0) out += ',';
    if (i % 16 == 0) out += '\n';  // lines of a readable length
    append_integer(out, frame_labels[i]);
    out += ',';
    // Pre-order: a frame is at most one level below the frame before it.
    append_integer(out, static_cast<std::uint64_t>(previous_depth + 1 - static_cast<std::int64_t>(f.depth)));
    out += ',';
    if (f.start < natural) out += '-';
    append_integer(out, f.start < natural ? natural - f.start : f.start - natural);
    out += ',';
    append_integer(out, f.count);
    ends[f.depth] = util::saturating_add<std::uint64_t>(f.start, f.count);
    previous_depth = f.depth;
    previous_start = f.start;
  }
  out += "]}]]></script>\n";
  // The frame area and the document close together.
  out += "    ";
  out += options.document_end.empty() ? std::string_view("</svg></svg>\n") : options.document_end;
  return out;
}

}  // namespace vantelo::memtrack::flamegraph
