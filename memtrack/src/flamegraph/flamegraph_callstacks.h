#pragma once
// Call stacks with their counts, ready to be written as collapsed-stack lines
// for the flamegraph renderer.
//
// A line is the frames of one stack, outermost first, joined by ";", then one
// space and the count in decimal ("a.py:3 (f);b.py:7 (g) 1048576"). For
// memory the count is bytes. With source lines each Python frame is two
// flamegraph frames: its location and its (masked) source line; see
// Callstack::as_string.
//
// Threading: built and used on the memory state thread during a dump; source
// lookups take the interpreter lock per line (see LineCacher).
#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "linecache/line_cacher.h"
#include "memorytracking/callstack.h"

namespace vantelo::memtrack {

// Gives the stack to draw in place of a captured one: the same, a new one
// (the state thread's CallstackCleanup cuts the profiler's own frames and
// turns bytecode offsets into lines), or nothing for a stack that is not to
// be drawn at all (the profiler's own work).
template <class C>
concept CallstackCleaner = requires(const C& c, const Callstack& callstack) {
  { c.cleanup(callstack) } -> std::convertible_to<std::optional<Callstack>>;
};

// data: a map from Callstack to a count (iterated as (stack, count) pairs).
// FL: the function registry's reader. UC: the cleaner, either owned or, as a
// reference type such as `const CallstackCleanup&`, borrowed from its owner
// for the structure's life.
template <class D, ReadFunctionLocations FL, class UC>
requires CallstackCleaner<std::remove_cvref_t<UC>>
class FlamegraphCallstacks {
 public:
  FlamegraphCallstacks(D data, FL functions, UC cleaner)
      : data_(std::move(data)), functions_(std::move(functions)), cleaner_(std::forward<UC>(cleaner)) {}

  // One collapsed-stack line per entry of data the cleaner keeps, in the
  // map's iteration order (no order is promised). post_process adds the source-line frames, for
  // the SVGs; without it the lines are the plain text profile.
  std::vector<std::string> to_lines(bool post_process) const {
    LineCacher line_cacher;
    std::vector<std::string> lines;
    lines.reserve(data_.size());
    for (const auto& [callstack, count] : data_) {
      const std::optional<Callstack> cleaned = cleaner_.cleanup(callstack);
      if (!cleaned) continue;
      std::string line = cleaned->as_string(post_process, functions_, ";", line_cacher);
      line += ' ';
      line += std::to_string(count);
      lines.push_back(std::move(line));
    }
    return lines;
  }

  const D& data() const { return data_; }
  const FL& functions() const { return functions_; }

 private:
  D data_;
  FL functions_;
  UC cleaner_;
};

template <class D, class FL, class UC>
FlamegraphCallstacks(D, FL, UC&) -> FlamegraphCallstacks<D, FL, UC&>;

}  // namespace vantelo::memtrack
