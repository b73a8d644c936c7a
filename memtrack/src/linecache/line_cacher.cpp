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

std::string LineCacher::get_source_line(std::string_view filename, std::uint32_t line) {
  if (line == 0) return {};
  SourceLineFetcher fetcher = SOURCE_LINE_FETCHER.load(std::memory_order_acquire);
  if (fetcher == nullptr) return {};
  return fetcher(filename, line);
}

}  // namespace vantelo::memtrack
