/*
 * Builds the list of runtime timelines for the report page, grouped by process, along with the
 * archive paths of the files it refers to. The add methods find or create a process's group and
 * append to one of its two lists, while describe_process only fills in a group that already
 * exists. finish flattens the groups into one list and empties the builder.
 */
#include "report/timeline_elements.h"

namespace vantelo::performance {

std::string thread_timeline_path(std::uint64_t n) { return "performance/thread-" + std::to_string(n) + ".svg"; }
std::string native_threads_svg_path(std::uint64_t m) {
  return "performance/nativethreads-" + std::to_string(m) + ".svg";
}
std::string native_threads_json_path(std::uint64_t m) {
  return "performance/nativethreads-" + std::to_string(m) + ".json";
}

// The result is a view into the caller's string and must not outlive it. "/usr/lib/libfoo.so"
// gives "libfoo.so", and a path ending in "/" gives an empty view.
std::string_view library_short_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

TimelineElementsBuilder::Process& TimelineElementsBuilder::process(ProcessUid pid) {
  for (Process& p : processes_) {
    if (p.pid == pid) return p;
  }
  // The reference lasts only until the next new process, since growing the vector can move its
  // elements. The callers here use it at once.
  return processes_.emplace_back(Process{pid, {}, {}, {}});
}

void TimelineElementsBuilder::add_thread_timeline(ProcessUid pid, ThreadId tid, std::string path,
                                                  std::string_view name) {
  std::string title = "Thread " + std::to_string(tid);
  if (!name.empty()) {
    title += " (";
    title += name;
    title += ')';
  }
  process(pid).threads.emplace_back(ThreadTimeline{title + " timeline", std::move(path)});
}

void TimelineElementsBuilder::add_native_thread_counts(ProcessUid pid, std::string_view library_name,
                                                       std::string path) {
  process(pid).native.emplace_back(NativeThreadCounts{std::string(library_name) + " threads", std::move(path)});
}

void TimelineElementsBuilder::describe_process(ProcessUid pid, std::string description) {
  // An unknown pid is ignored, so this must come after the process's first timeline or chart. A
  // later description replaces an earlier one.
  for (Process& p : processes_) {
    if (p.pid == pid) p.description = std::move(description);
  }
}

std::vector<TimelineHTMLElement> TimelineElementsBuilder::finish() && {
  std::vector<TimelineHTMLElement> elements;
  for (Process& p : processes_) {
    std::string heading = "Process " + std::to_string(p.pid);
    if (!p.description.empty()) heading += " — " + p.description;
    elements.emplace_back(ProcessHeading{std::move(heading)});
    for (auto& e : p.threads) elements.push_back(std::move(e));
    for (auto& e : p.native) elements.push_back(std::move(e));
  }
  processes_.clear();
  return elements;
}

}  // namespace vantelo::performance
