#pragma once
// Fault-free reads of this process's own memory, for the live bytecode offset
// of a frame that another thread may be freeing at that very moment.
//
// Interim: a small reader over /proc/self/mem. When MemoryReader
// (python/memory_reader.h) lands, LiveReader wraps it and keeps this
// interface. One reader per user; not shared between threads.
#include <cstdint>
#include <optional>

namespace vantelo::python {

class LiveReader {
 public:
  // None when /proc/self/mem cannot be opened.
  static std::optional<LiveReader> open();
  LiveReader(LiveReader&& other) noexcept;
  LiveReader& operator=(LiveReader&&) = delete;
  LiveReader(const LiveReader&) = delete;
  ~LiveReader();

  // None for an unmapped address or a short read; never faults.
  std::optional<int32_t> read_i32(uintptr_t address) const;

 private:
  explicit LiveReader(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vantelo::python
