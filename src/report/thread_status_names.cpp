/*
 * Gives every thread state its names, colour and CSS class, and pairs drawn names with classes for
 * the timeline renderer. The class names and colours are repeated as literal text in
 * EXTRA_CONTENT_FOR_TIMELINE_SVG, so a change here needs the same change there.
 */
#include "report/thread_status_names.h"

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
    case ThreadStatus::WaitingForCpu:
      return "Waiting for a CPU";
  }
  // The switch has no default, so compilers can warn about a state without a name; only a value
  // outside the cases gets here.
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
    case ThreadStatus::WaitingForCpu:
      return "⧗ Waiting for a CPU ⧗";
  }
  panics::panic("unknown thread status");
}

// timeline_value_line writes these names and timeline_frame_attributes lists them, so both sides
// match as long as they call this function.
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
    case ThreadStatus::WaitingForCpu:
      return "◦ Waiting for a CPU ◦";
  }
  panics::panic("unknown thread status");
}

Rgb get_color(ThreadStatus status) {
  if (status == ThreadStatus::Running) return {178, 178, 255};
  if (status == ThreadStatus::WaitingForCpu) return {240, 128, 128};
  // Waiting, Uninterruptible and Other share this colour; get_frame_class groups the states the
  // same way.
  return {255, 178, 100};
}

std::string get_css_color(ThreadStatus status) {
  const Rgb color = get_color(status);
  // Seven characters and the terminating NUL: {178, 178, 255} becomes "#b2b2ff".
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", color.red, color.green, color.blue);
  return text;
}

std::string_view get_frame_class(ThreadStatus status) {
  if (status == ThreadStatus::Running) return "running-frame";
  if (status == ThreadStatus::WaitingForCpu) return "cpu-wait-frame";
  return "waiting-frame";
}

std::string timeline_frame_attributes() {
  std::string text;
  // Frame names contain spaces, so a tab marks where the name ends.
  auto add = [&text](std::string_view name, std::string_view css_class) {
    text += name;
    text += "\tclass=";
    text += css_class;
    text += '\n';
  };
  add(UNSTARTED_THREAD_FRAME, "unstarted-frame");
  for (ThreadStatus status : ALL_PYTHON_THREAD_STATUSES) add(get_drawn_name(status), get_frame_class(status));
  add(FINISHED_THREAD_FRAME, "dead-frame");
  return text;
}

}  // namespace vantelo::performance
