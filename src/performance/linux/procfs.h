#pragma once
// The kernel's scheduling state of a process and of each of its threads, read
// from procfs afresh on every call.
//
// Each task's state is the letter after the command name in its stat record.
// The command name is in parentheses and may itself hold spaces and
// parentheses ("(a) (b)"), so the letter is found after the record's last ')'.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "performance/linux/gettid.h"
#include "performance/timeline/thread_status.h"

namespace vantelo::performance::linux {

// The state letter of one stat record; absent when the record is malformed.
std::optional<char> parse_stat_state(std::string_view stat_record);

// The basic record of one process: its id and its own state letter.
struct ProcessRecord {
  pid_t pid = 0;
  char state = '?';
};

// The process-information handle: refreshes one process at a time. Not
// thread-safe; the sampler keeps its one handle behind a mutex. `proc_root`
// is "/proc" except in tests.
class ProcessInfo {
 public:
  explicit ProcessInfo(std::string proc_root = "/proc") : proc_root_(std::move(proc_root)) {}

  // Reads <root>/<pid>/stat; absent if the process cannot be read.
  std::optional<ProcessRecord> refresh_process(pid_t pid);

  // Every task under <root>/<pid>/task mapped to its state, then the
  // process's own state under the process id (which replaces the main
  // thread's task entry). A task that ends while it is being listed is
  // left out.
  std::unordered_map<ThreadId, ThreadStatus> get_thread_statuses(const ProcessRecord& process);

 private:
  // Reads a whole small file into buffer_; false if it cannot be read.
  bool read_file(const std::string& path);

  std::string proc_root_;
  std::string path_;    // reused between calls
  std::string buffer_;  // reused between calls
};

}  // namespace vantelo::performance::linux
