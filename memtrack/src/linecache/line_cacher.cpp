/*
 * Looks up source lines through a fetcher installed at run time, with two layers of cache. A
 * lookup tries the lines already asked for, which are kept, then the whole files, which are
 * evicted to fit a byte budget, and only then calls the fetcher.
 */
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

// The returned reference holds only until the next fetch, which may evict the file.
const LineCacher::File& LineCacher::fetch(std::string_view filename, SourceFileFetcher fetcher) {
  if (auto found = files_.find(filename); found != files_.end()) return found->second;
  File file;
  file.lines = fetcher(filename);
  file.bytes = sizeof(File);
  for (const std::string& l : file.lines) file.bytes += sizeof(std::string) + l.capacity();
  file.fetched = ++fetches_;
  // The oldest files make room; the new one stays even if it alone is over
  // the budget (until the next fetch).
  while (!files_.empty() && file_bytes_ + file.bytes > FILE_BUDGET) {
    auto oldest = files_.begin();
    for (auto it = files_.begin(); it != files_.end(); ++it) {
      // Oldest means fetched first, not used least recently: a cache hit leaves the number alone.
      if (it->second.fetched < oldest->second.fetched) oldest = it;
    }
    file_bytes_ -= oldest->second.bytes;
    files_.erase(oldest);
  }
  file_bytes_ += file.bytes;
  return files_.emplace(std::string(filename), std::move(file)).first->second;
}

const std::string& LineCacher::get_source_line(std::string_view filename, std::uint32_t line) {
  if (line == 0) return empty_;
  SourceFileFetcher fetcher = SOURCE_FILE_FETCHER.load(std::memory_order_acquire);
  if (fetcher == nullptr) return empty_;
  auto asked = asked_.find(filename);
  if (asked == asked_.end()) asked = asked_.emplace(std::string(filename), 0).first;
  if (auto known = asked->second.find(line); known != asked->second.end()) return known->second;
  const File& file = fetch(filename, fetcher);
  // The line is copied, so it outlives its file's eviction. A line past the end is stored as empty
  // text and not fetched again.
  std::string text = line <= file.lines.size() ? file.lines[line - 1] : std::string();
  return asked->second.emplace(line, std::move(text)).first->second;
}

}  // namespace vantelo::memtrack
