#include "performance/linux/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>

#include "util/descriptors.h"

namespace vantelo::performance::linux {

std::optional<char> parse_stat_state(std::string_view record) {
  const std::size_t close = record.rfind(')');
  if (close == std::string_view::npos || record.find('(') > close) return std::nullopt;
  // ") S ..."
  if (close + 2 >= record.size() || record[close + 1] != ' ') return std::nullopt;
  const char state = record[close + 2];
  if (state == ' ' || state == '\n') return std::nullopt;
  return state;
}

std::optional<std::uint64_t> parse_stat_cpu_ticks(std::string_view record) {
  const std::size_t close = record.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After ") " the fields from the state (field 3) on, one space apart:
  // utime and stime are the 12th and 13th of them.
  std::size_t at = close + 1;
  std::uint64_t total = 0;
  for (int field = 3; field <= 15; ++field) {
    if (at >= record.size() || record[at] != ' ') return std::nullopt;
    const std::size_t start = at + 1;
    const std::size_t end = std::min(record.find(' ', start), record.size());
    if (field >= 14) {
      std::uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(record.data() + start, record.data() + end, value);
      if (ec != std::errc() || ptr != record.data() + end) return std::nullopt;
      total += value;
    }
    at = end;
  }
  return total;
}

namespace {
std::uint64_t ticks_to_us(std::uint64_t ticks) {
  static const std::uint64_t per_second = [] {
    const long hz = ::sysconf(_SC_CLK_TCK);
    return hz > 0 ? static_cast<std::uint64_t>(hz) : std::uint64_t{100};
  }();
  return ticks * 1'000'000 / per_second;
}

// In the profiler's own table the kept files cost the program nothing, so a
// thousand-thread program is sampled without an open per thread and tick;
// half the limit stays free for the rest of the profiler's files.
std::size_t max_kept_task_files() {
  if (!util::in_profiler_table()) return MAX_KEPT_TASK_FILES;
  static const std::size_t in_own_table = [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MAX_KEPT_TASK_FILES;
    return std::clamp<std::size_t>(limit.rlim_cur / 2, MAX_KEPT_TASK_FILES, MAX_KEPT_TASK_FILES_IN_OWN_TABLE);
  }();
  return in_own_table;
}
}  // namespace

ProcessInfo::ProcessInfo(std::string proc_root) : proc_root_(std::move(proc_root)), owner_(::getpid()) {}

ProcessInfo::~ProcessInfo() {
  forget_if_forked();
  release_all();
}

int ProcessInfo::open_kept(const char* path, int flags) {
  const int fd = util::move_descriptor_high(::open(path, flags | O_RDONLY | O_CLOEXEC));
  util::keep_descriptor(fd);
  return fd;
}

void ProcessInfo::release_all() {
  util::release_descriptor(stat_fd_);
  util::release_descriptor(task_dir_fd_);
  for (const auto& [tid, file] : task_files_) util::release_descriptor(file.fd);
  stat_fd_ = task_dir_fd_ = -1;
  task_files_.clear();
  cpu_marks_.clear();
  previous_listing_us_.reset();
  watched_ = 0;
}

void ProcessInfo::forget_if_forked() {
  const pid_t self = ::getpid();
  if (owner_ == self) return;
  owner_ = self;
  stat_fd_ = task_dir_fd_ = -1;
  task_files_.clear();
  cpu_marks_.clear();
  previous_listing_us_.reset();
  watched_ = 0;
}

void ProcessInfo::watch(pid_t pid) {
  forget_if_forked();
  if (watched_ == pid) return;
  release_all();
  watched_ = pid;
}

bool ProcessInfo::reread(int fd) {
  if (fd < 0) return false;
  buffer_.resize(512);
  for (;;) {
    // One read from the start regenerates the whole record; a record that
    // fills the buffer may have been cut, so it is read again into a larger
    // one.
    const ssize_t n = ::pread(fd, buffer_.data(), buffer_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (static_cast<std::size_t>(n) < buffer_.size()) {
      buffer_.resize(static_cast<std::size_t>(n));
      return true;
    }
    buffer_.resize(buffer_.size() * 2);
  }
}

std::optional<ProcessRecord> ProcessInfo::refresh_process(pid_t pid) {
  watch(pid);
  if (stat_fd_ < 0) {
    path_.assign(proc_root_).append("/").append(std::to_string(pid)).append("/stat");
    stat_fd_ = open_kept(path_.c_str(), 0);
  }
  if (!reread(stat_fd_)) {
    // The process has ended (or was never there): try afresh next time.
    util::release_descriptor(stat_fd_);
    stat_fd_ = -1;
    return std::nullopt;
  }
  const std::optional<char> state = parse_stat_state(buffer_);
  if (!state) return std::nullopt;
  return ProcessRecord{pid, *state};
}

std::unordered_map<ThreadId, TaskState> ProcessInfo::get_thread_statuses(const ProcessRecord& process,
                                                                         std::uint64_t now_us) {
  std::unordered_map<ThreadId, TaskState> statuses;
  watch(process.pid);
  if (task_dir_fd_ < 0) {
    path_.assign(proc_root_).append("/").append(std::to_string(process.pid)).append("/task");
    task_dir_fd_ = open_kept(path_.c_str(), O_DIRECTORY);
  }
  if (task_dir_fd_ >= 0 && ::lseek(task_dir_fd_, 0, SEEK_SET) == 0) {
    const std::uint64_t listing = ++listing_;
    dirents_.resize(16384);
    for (;;) {
      const ssize_t n = ::getdents64(task_dir_fd_, dirents_.data(), dirents_.size());
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(dirents_.data() + at);
        at += entry->d_reclen;
        const std::string_view name(entry->d_name);
        ThreadId tid = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
        if (ec != std::errc() || end != name.data() + name.size()) continue;  // ".", ".."
        auto file = task_files_.find(tid);
        if (file == task_files_.end() && task_files_.size() >= max_kept_task_files()) {
          // Beyond the kept few, a task's file is open only while it is
          // read, so a program with a thousand threads costs no more.
          path_.assign(name).append("/stat");
          const int fd = ::openat(task_dir_fd_, path_.c_str(), O_RDONLY | O_CLOEXEC);
          const bool read = reread(fd);
          if (fd >= 0) ::close(fd);
          if (!read) continue;  // the task has just ended
        } else {
          if (file == task_files_.end()) {
            path_.assign(name).append("/stat");
            const int fd = util::move_descriptor_high(::openat(task_dir_fd_, path_.c_str(), O_RDONLY | O_CLOEXEC));
            if (fd < 0) continue;  // the task has just ended
            util::keep_descriptor(fd);
            file = task_files_.emplace(tid, TaskFile{fd, listing}).first;
          }
          file->second.listed = listing;
          if (!reread(file->second.fd)) {
            // The task has ended; should its identifier be taken by a new
            // task, the next listing opens the new task's file.
            util::release_descriptor(file->second.fd);
            task_files_.erase(file);
            continue;
          }
        }
        if (const std::optional<char> state = parse_stat_state(buffer_)) {
          TaskState task{thread_status_from_letter(*state), std::nullopt};
          if (const std::optional<std::uint64_t> ticks = parse_stat_cpu_ticks(buffer_)) {
            auto [mark, first] = cpu_marks_.try_emplace(tid, CpuMark{0, listing});
            if (previous_listing_us_) {
              // A task new since the previous listing, or one whose id was
              // reused (its count went back), started from nothing.
              const std::uint64_t before = !first && mark->second.ticks <= *ticks ? mark->second.ticks : 0;
              task.cpu = CpuUse{ticks_to_us(*ticks - before), now_us - std::min(now_us, *previous_listing_us_)};
            }
            mark->second = CpuMark{*ticks, listing};
          }
          statuses.insert_or_assign(tid, task);
        }
      }
    }
    // Tasks that have left the listing have ended; their identifiers may come
    // back for new tasks, which get files of their own.
    for (auto it = task_files_.begin(); it != task_files_.end();) {
      if (it->second.listed == listing) {
        ++it;
      } else {
        util::release_descriptor(it->second.fd);
        it = task_files_.erase(it);
      }
    }
    std::erase_if(cpu_marks_, [listing](const auto& entry) { return entry.second.listed != listing; });
    previous_listing_us_ = now_us;
  }
  statuses[static_cast<ThreadId>(process.pid)].status = thread_status_from_letter(process.state);
  return statuses;
}

}  // namespace vantelo::performance::linux
