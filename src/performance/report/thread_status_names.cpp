/*
 * Maps each thread status to its texts, colour and CSS class, and checks byte strings for valid
 * UTF-8. timeline_frame_attributes joins the drawn names to the frame classes, so a change to
 * either also changes the timeline's attribute text.
 */
#include "performance/report/thread_status_names.h"

#include <cstdio>

#include "panics/panics.h"

namespace vantelo::performance {

std::string_view get_display_name(ThreadStatus status) {
  switch (status) {
    case ThreadStatus::Running:
      return "CPU";
    case ThreadStatus::Waiting:
      return "Waiting";
    case ThreadStatus::Uninterruptible:
      return "Uninterruptible wait";
    case ThreadStatus::Other:
      return "Other";
  }
  // The switch has no default, so compilers can warn about an unhandled status; a value outside
  // the enum, such as one cast from an integer, ends here.
  panics::panic("unknown thread status");
}

std::string_view get_extended_name(ThreadStatus status) {
  switch (status) {
    case ThreadStatus::Running:
      return "➤ CPU ➤";
    case ThreadStatus::Waiting:
      return "⧗ Waiting ⧗";
    case ThreadStatus::Uninterruptible:
      return "⧗ Uninterruptible wait ⧗";
    case ThreadStatus::Other:
      return "? Other ?";
  }
  panics::panic("unknown thread status");
}

std::string_view get_drawn_name(ThreadStatus status) {
  switch (status) {
    case ThreadStatus::Running:
      return "► CPU ►";
    case ThreadStatus::Waiting:
      return "○ Waiting ○";
    case ThreadStatus::Uninterruptible:
      return "● Uninterruptible wait ●";
    case ThreadStatus::Other:
      return "◊ Other ◊";
  }
  panics::panic("unknown thread status");
}

// Only Running has its own colour; Other shares that of the two waiting states, as it shares their
// class in get_frame_class.
Rgb get_color(ThreadStatus status) {
  if (status == ThreadStatus::Running) return {178, 178, 255};
  return {255, 178, 100};
}

std::string get_css_color(ThreadStatus status) {
  const Rgb color = get_color(status);
  // Exactly enough for '#', six hex digits and the terminator: Running gives "#b2b2ff".
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", color.red, color.green, color.blue);
  return text;
}

std::string_view get_frame_class(ThreadStatus status) {
  return status == ThreadStatus::Running ? "running-frame" : "waiting-frame";
}

// One line per frame name: the name, a tab, then its class. The keys are the drawn names, so
// frames labelled with the display or extended names would not match.
std::string timeline_frame_attributes() {
  std::string text;
  auto add = [&text](std::string_view name, std::string_view css_class) {
    text += name;
    text += "\tclass=";
    text += css_class;
    text += '\n';
  };
  add(UNSTARTED_THREAD_FRAME, "unstarted-frame");
  for (ThreadStatus status : ALL_THREAD_STATUSES) add(get_drawn_name(status), get_frame_class(status));
  add(FINISHED_THREAD_FRAME, "dead-frame");
  return text;
}

// Decodes each sequence to its code point, because correct bit patterns alone do not make it
// valid. Empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length;
    std::uint32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      // A continuation byte in lead position, or a lead of 0xF8 and above.
      return false;
    }
    // Rejects a sequence cut off by the end of the input before its bytes are read. Since i is
    // below the size, the subtraction cannot wrap.
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 =
      // 0xE9.
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point.
    static constexpr std::uint32_t MIN_FOR_LENGTH[5] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, which is below the two-byte minimum of 0x80.
    if (code < MIN_FOR_LENGTH[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace vantelo::performance
