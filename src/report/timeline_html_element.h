#pragma once
// One entry of the runtime-timelines list that the report page shows under
// "Runtime performance: per-thread timeline". The runtime outputs produce the
// list; the page only renders it, element by element, in list order.
#include <string>
#include <variant>

namespace vantelo::report {

// "Process <pid>": starts the group of one process's timelines.
struct ProcessHeading {
  std::string heading;
  friend bool operator==(const ProcessHeading&, const ProcessHeading&) = default;
};

// "Thread <tid> timeline" and the report-relative path of its timeline SVG.
struct ThreadTimeline {
  std::string title;
  std::string path;
  friend bool operator==(const ThreadTimeline&, const ThreadTimeline&) = default;
};

// "<library> threads" and the report-relative path of its chart SVG.
struct NativeThreadCounts {
  std::string title;
  std::string path;
  friend bool operator==(const NativeThreadCounts&, const NativeThreadCounts&) = default;
};

using TimelineHTMLElement = std::variant<ProcessHeading, ThreadTimeline, NativeThreadCounts>;

}  // namespace vantelo::report
