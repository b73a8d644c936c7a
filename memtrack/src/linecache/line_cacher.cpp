#include "memtrack/src/linecache/line_cacher.h"

#include <atomic>

namespace vantelo::memtrack {

namespace {
constinit std::atomic<SourceLineFetcher> SOURCE_LINE_FETCHER{nullptr};
}  // namespace

void set_source_line_fetcher(SourceLineFetcher fetcher) noexcept {
  // Pairs with the acquire load in get_source_line.
  SOURCE_LINE_FETCHER.store(fetcher, std::memory_order_release);
}

const std::string& LineCacher::get_source_line(std::string_view filename, std::uint32_t line) {
  if (line == 0) return empty_;
  SourceLineFetcher fetcher = SOURCE_LINE_FETCHER.load(std::memory_order_acquire);
  if (fetcher == nullptr) return empty_;
  auto file = lines_.find(filename);
  if (file == lines_.end()) file = lines_.emplace(std::string(filename), std::unordered_map<std::uint32_t, std::string>{}).first;
  auto [it, inserted] = file->second.try_emplace(line);
  if (inserted) it->second = fetcher(filename, line);
  return it->second;
}

}  // namespace vantelo::memtrack
