#pragma once
// The kernel's scheduling state of a process and of each of its threads, read
// from procfs afresh on every call.
//
// The sampler asks many times a second, inside a program that may be juggling
// descriptor numbers itself, so the handle opens each file once (moved to a
// high descriptor number) and re-reads it from the start on later calls; see
// util/descriptors.h for why opening afresh each time is not harmless. In
// the program's table (the fallback where the profiler's own table is
// refused) it keeps the files of at most MAX_KEPT_TASK_FILES tasks; the
// others are opened for each read and closed at once, so that the count
// stays fixed however many threads the program runs. In the profiler's own
// table, which the program never sees, it keeps up to
// MAX_KEPT_TASK_FILES_IN_OWN_TABLE (at most half the descriptor limit).
//
// Each task's state is the letter after the command name in its stat record.
// The command name is in parentheses and may itself hold spaces and
// parentheses ("(a) (b)"), so the letter is found after the record's last ')'.
// The same record gives the task's CPU time (utime and stime, fields 14 and
// 15, in clock ticks); the handle remembers each task's last reading, so
// that every listing tells how much CPU each task used since the previous
// one.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "performance/timeline/thread_status.h"
#include "util/gettid.h"

namespace vantelo::performance::linux {

// The state letter of one stat record; absent when the record is malformed.
std::optional<char> parse_stat_state(std::string_view stat_record);
// utime + stime of one stat record, in clock ticks; absent when the record
// is malformed or too short.
std::optional<std::uint64_t> parse_stat_cpu_ticks(std::string_view stat_record);

// One task at one listing: its state, and the CPU time it used since the
// handle's previous listing (absent at the handle's first listing, where
// there is nothing to compare with). A task first seen at a later listing
// started since the previous one, so all its CPU time counts.
struct TaskState {
  ThreadStatus status = ThreadStatus::Other;
  std::optional<CpuUse> cpu;
  friend bool operator==(const TaskState&, const TaskState&) = default;
};

inline constexpr std::size_t MAX_KEPT_TASK_FILES = 32;
inline constexpr std::size_t MAX_KEPT_TASK_FILES_IN_OWN_TABLE = 1024;

// The basic record of one process: its id and its own state letter.
struct ProcessRecord {
  pid_t pid = 0;
  char state = '?';
};

// The process-information handle: refreshes one process at a time. Not
// thread-safe; the sampler keeps its one handle behind a mutex. `proc_root`
// is "/proc" except in tests. A handle carried into a forked child forgets
// its descriptors (the fork handler closes them) and opens its own.
class ProcessInfo {
 public:
  explicit ProcessInfo(std::string proc_root = "/proc");
  ProcessInfo(const ProcessInfo&) = delete;
  ProcessInfo& operator=(const ProcessInfo&) = delete;
  ~ProcessInfo();

  // Reads <root>/<pid>/stat; absent if the process cannot be read.
  std::optional<ProcessRecord> refresh_process(pid_t pid);

  // Every task under <root>/<pid>/task mapped to its state, then the
  // process's own state under the process id (which replaces the main
  // thread's task state; its CPU time stays the task's own). A task that
  // ends while it is being listed is left out. `now_us` is the listing's
  // time on a monotonic clock, in microseconds.
  std::unordered_map<ThreadId, TaskState> get_thread_statuses(const ProcessRecord& process, std::uint64_t now_us);

 private:
  // Re-reads a whole small file kept open as `fd` into buffer_; false if it
  // cannot be read (for a task's file: the task has ended).
  bool reread(int fd);
  // Opens `path` to be kept; -1 if it cannot be opened.
  static int open_kept(const char* path, int flags);
  void release_all();
  // After a fork the numbers belong to the parent's files: drop them unread.
  void forget_if_forked();
  // Switches the kept files to process `pid`.
  void watch(pid_t pid);

  std::string proc_root_;
  pid_t owner_ = 0;    // the process that opened the descriptors below
  pid_t watched_ = 0;  // the process they describe
  int stat_fd_ = -1;
  int task_dir_fd_ = -1;  // listed with getdents64 (a DIR could not be dropped after a fork)
  struct TaskFile {
    int fd;
    std::uint64_t listed;  // the listing that last saw the task
  };
  std::unordered_map<ThreadId, TaskFile> task_files_;
  std::uint64_t listing_ = 0;
  // Each task's CPU time at the previous listing, for the tasks it saw.
  struct CpuMark {
    std::uint64_t ticks;
    std::uint64_t listed;
  };
  std::unordered_map<ThreadId, CpuMark> cpu_marks_;
  std::optional<std::uint64_t> previous_listing_us_;
  std::string path_;     // reused between calls
  std::string buffer_;   // reused between calls
  std::string dirents_;  // reused between calls
};

}  // namespace vantelo::performance::linux
