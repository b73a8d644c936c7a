#include "linecache/line_cacher.h"

#include <atomic>

namespace vantelo::memtrack {

namespace {
constinit std::atomic<SourceFileFetcher> SOURCE_FILE_FETCHER{nullptr};
}  // namespace

void set_source_file_fetcher(SourceFileFetcher fetcher) noexcept {
  // Pairs with the acquire load in get_source_line.
  SOURCE_FILE_FETCHER.store(fetcher, std::memory_order_release);
}

const std::string& LineCacher::get_source_line(std::string_view filename, std::uint32_t line) {
  if (line == 0) return empty_;
  SourceFileFetcher fetcher = SOURCE_FILE_FETCHER.load(std::memory_order_acquire);
  if (fetcher == nullptr) return empty_;
  auto file = files_.find(filename);
  if (file == files_.end()) file = files_.emplace(std::string(filename), fetcher(filename)).first;
  return line <= file->second.size() ? file->second[line - 1] : empty_;
}

}  // namespace vantelo::memtrack
