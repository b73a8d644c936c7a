// Draws a Layout as an SVG document; see flamegraph.h for the document's
// shape that callers rely on.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "flamegraph/flamegraph.h"
#include "flamegraph/layout.h"
#include "flamegraph/postprocess.h"
#include "flamegraph/script.h"
#include "memorytracking/callstack.h"
#include "util/svg.h"
#include "vantelo/util/utf8.h"

namespace vantelo::memtrack::flamegraph {
namespace {

using svg::append_attribute;
using svg::append_integer;
using svg::append_number;
using svg::append_text;
using util::decode_utf8;

constexpr double X_PAD = 10;

// Appends the name whole if it fits `width` pixels, else a prefix and "..",
// else nothing. Counted in characters, as the script does after a zoom.
void append_fitted(std::string& out, std::string_view name, double width, double char_width) {
  const double fits_d = std::floor((width - 6) / char_width);
  if (fits_d < 1) return;
  const auto fits = static_cast<std::size_t>(std::min(fits_d, 1e9));
  std::size_t chars = 0;
  std::size_t cut = 0;  // byte offset after the first fits - 2 characters
  for (std::size_t i = 0; i < name.size(); ++chars) {
    if (chars + 2 == fits) cut = i;
    i += decode_utf8(name, i).length;
  }
  if (chars <= fits) {
    append_text(out, name);
  } else if (fits >= 3) {
    append_text(out, name.substr(0, cut));
    out += "..";
  }
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

Rgb frame_colour(std::string_view name, double share, bool by_width) {
  if (by_width) {
    // Pale yellow for slivers to deep red for the widest frames; the square
    // root spreads the small shares that most frames have.
    const double t = std::sqrt(std::clamp(share, 0.0, 1.0));
    const auto mix = [t](double narrow, double wide) {
      return static_cast<std::uint8_t>(narrow + (wide - narrow) * t);
    };
    return {mix(255, 215), mix(225, 40), mix(140, 20)};
  }
  // Warm colours from a hash of the name, so one function has one colour
  // in every graph.
  const std::uint64_t h = fnv1a(name);
  const auto part = [h](int shift) { return static_cast<double>((h >> shift) & 0xFF) / 255.0; };
  return {static_cast<std::uint8_t>(205 + 50 * part(0)), static_cast<std::uint8_t>(230 * part(8)),
          static_cast<std::uint8_t>(55 * part(16))};
}

// "#rrggbb": the shortest colour text, written once per frame.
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

std::string default_count_text(std::uint64_t count, const std::string& unit) {
  std::string text;
  append_integer(text, count);
  text += ' ';
  text += unit;
  return text;
}

}  // namespace

std::string format_mib(std::uint64_t bytes) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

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
  out.reserve(4096 + visible.size() * 160);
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
  append_attribute(out, "data-text-dy", fh / 2 + fs * 0.35);
  out += " data-inverted=\"";
  out += options.inverted ? '1' : '0';
  out += "\" data-zoom=\"";
  out += zoom ? '1' : '0';
  out += "\">\n";

  const auto classes = parse_classes(options.function_attributes);
  const auto format_count = [&](std::uint64_t count) {
    return options.format_count ? options.format_count(count) : default_count_text(count, options.count_name);
  };
  const double total = static_cast<double>(layout.total);
  std::string unmasked;
  std::string fitted;
  for (const FrameBox* f : visible) {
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
    const double x = static_cast<double>(f->start) * px_per_count;
    const double w = static_cast<double>(f->count) * px_per_count;
    const double y = options.inverted ? f->depth * fh : (max_depth - f->depth) * fh;
    const double share = total > 0 ? static_cast<double>(f->count) / total : 0;

    // One frame per line, unindented: large graphs have tens of thousands.
    out += "<g";
    if (const auto it = classes.find(f->name); it != classes.end())
      svg::append_text_attribute(out, "class", it->second);
    out += " data-x=\"";
    append_integer(out, f->start);
    out += "\" data-w=\"";
    append_integer(out, f->count);
    out += "\"><title>";
    append_text(out, shown);
    out += " (";
    append_text(out, format_count(f->count));
    out += ", ";
    append_number(out, share * 100);
    out += "%)";
    if (!detail.empty()) {
      out += '\n';
      append_text(out, detail);
    }
    out += "</title><rect";
    // A tenth of a pixel is finer than any screen shows; data-x and data-w
    // keep the exact extent for zooming and searching.
    append_attribute(out, "x", x, 1);
    append_attribute(out, "y", y);
    append_attribute(out, "width", w, 1);
    out += " fill=\"";
    append_hex_colour(out, frame_colour(f->name, share, options.colour_by_width));
    out += "\"/>";
    // Most frames of a large graph are too narrow for any text: they get no
    // text element (the script adds one if a zoom makes room).
    fitted.clear();
    append_fitted(fitted, shown, w, char_width);
    if (!fitted.empty()) {
      out += "<text";
      append_attribute(out, "x", x + 3, 1);
      append_attribute(out, "y", y + fh / 2 + fs * 0.35);
      out += '>';
      out += fitted;
      out += "</text>";
    }
    out += "</g>\n";
  }
  // The frame area and the document close together.
  out += "    ";
  out += options.document_end.empty() ? std::string_view("</svg></svg>\n") : options.document_end;
  return out;
}

}  // namespace vantelo::memtrack::flamegraph
