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
#include <vector>

namespace vantelo::memtrack {

// Returns the lines of `filename` as the interpreter's line cache holds them,
// each normally with its line break (line n is element n - 1), or an empty
// list when the file cannot be read. Must not throw.
using SourceFileFetcher = std::vector<std::string> (*)(std::string_view filename);

// Installs the process-wide fetcher (nullptr removes it). Thread-safe; the
// pointer stays valid in a forked child, which shares the code.
void set_source_file_fetcher(SourceFileFetcher fetcher) noexcept;

// Made fresh for each set of lines rendered, and asks the fetcher about once
// per distinct file: every ask takes the interpreter lock, the same few lines
// recur in thousands of frames (every stack through a loop shares its
// caller's lines; a timeline repeats its stacks for every sample), and a
// file the line cache cannot find costs a search of the import path on every
// ask.
//
// Memory: the lines asked for are kept (a few per function on the stacks);
// whole files only as long as the most recently fetched ones fit in
// FILE_BUDGET bytes. A report's stacks pass through hundreds of library
// files of thousands of lines each (pandas, sphinx), and keeping all of them
// whole took tens of MiB at the end of a job; a file that no longer fits is
// fetched again only for a line not asked before. Not thread-safe.
class LineCacher {
 public:
  static constexpr std::size_t FILE_BUDGET = std::size_t{2} << 20;

  // Line 0 (an unknown line), a line past the end of the file, or any line
  // without a fetcher: empty text. Otherwise line `line` of the file. The
  // reference stays valid as long as the cacher.
  const std::string& get_source_line(std::string_view filename, std::uint32_t line);

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct File {
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    std::uint64_t fetched = 0;  // order of fetching, for eviction
  };
  const File& fetch(std::string_view filename, SourceFileFetcher fetcher);

  // Per file, the lines asked for so far.
  std::unordered_map<std::string, std::unordered_map<std::uint32_t, std::string>, NameHash, std::equal_to<>> asked_;
  std::unordered_map<std::string, File, NameHash, std::equal_to<>> files_;
  std::size_t file_bytes_ = 0;
  std::uint64_t fetches_ = 0;
  std::string empty_;
};

}  // namespace vantelo::memtrack
