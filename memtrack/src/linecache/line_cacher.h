#pragma once
// Source lines for call stacks drawn with their code.
//
// Reading a source line needs the interpreter (its line cache knows files
// that are not on disk, such as notebook cells and zipped modules), and this
// library does not link against Python. The Python side installs a fetcher
// that takes the interpreter lock and asks it; until one is installed, and
// whenever it fails, a line is empty text and the frame is drawn with an
// empty source frame.
//
// Threading: lookups run on the memory state thread during a dump, while the
// thread that waits for the dump has released the interpreter lock.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantelo::memtrack {

// Returns the text of line `line` (1-based) of `filename`, normally with its
// line break, or empty text when the line cannot be read. Must not throw.
using SourceLineFetcher = std::string (*)(std::string_view filename, std::uint32_t line);

// Installs the process-wide fetcher (nullptr removes it). Thread-safe; the
// pointer stays valid in a forked child, which shares the code.
void set_source_line_fetcher(SourceLineFetcher fetcher) noexcept;

// Made fresh for each set of lines rendered, and asks the fetcher once per
// distinct (file, line): every ask takes the interpreter lock, and the same
// few lines recur in thousands of frames (every stack through a loop shares
// its caller's lines; a timeline repeats its stacks for every sample).
// Not thread-safe.
class LineCacher {
 public:
  // Line 0 (an unknown line) is empty text; otherwise the installed fetcher's
  // answer (remembered, empty included), or empty text without a fetcher.
  const std::string& get_source_line(std::string_view filename, std::uint32_t line);

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // file -> line -> text.
  std::unordered_map<std::string, std::unordered_map<std::uint32_t, std::string>, NameHash, std::equal_to<>> lines_;
  std::string empty_;
};

}  // namespace vantelo::memtrack
