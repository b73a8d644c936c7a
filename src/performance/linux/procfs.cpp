#include "performance/linux/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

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

bool ProcessInfo::read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  buffer_.resize(512);
  std::size_t used = 0;
  bool ok = true;
  for (;;) {
    if (used == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    const ssize_t n = ::read(fd, buffer_.data() + used, buffer_.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buffer_.resize(used);
  return ok;
}

std::optional<ProcessRecord> ProcessInfo::refresh_process(pid_t pid) {
  path_.assign(proc_root_).append("/").append(std::to_string(pid)).append("/stat");
  if (!read_file(path_)) return std::nullopt;
  const std::optional<char> state = parse_stat_state(buffer_);
  if (!state) return std::nullopt;
  return ProcessRecord{pid, *state};
}

std::unordered_map<ThreadId, ThreadStatus> ProcessInfo::get_thread_statuses(const ProcessRecord& process) {
  std::unordered_map<ThreadId, ThreadStatus> statuses;
  const std::string task_dir = proc_root_ + "/" + std::to_string(process.pid) + "/task";
  if (DIR* dir = ::opendir(task_dir.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      ThreadId tid = 0;
      const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
      if (ec != std::errc() || end != name.data() + name.size()) continue;  // ".", ".."
      path_.assign(task_dir).append("/").append(name).append("/stat");
      if (!read_file(path_)) continue;  // the task has just ended
      if (const std::optional<char> state = parse_stat_state(buffer_)) {
        statuses.insert_or_assign(tid, thread_status_from_letter(*state));
      }
    }
    ::closedir(dir);
  }
  statuses.insert_or_assign(static_cast<ThreadId>(process.pid), thread_status_from_letter(process.state));
  return statuses;
}

}  // namespace vantelo::performance::linux
