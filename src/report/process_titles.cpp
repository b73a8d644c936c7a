/*
 * Works out a short description of a process from two independent sources. Command lines are read
 * from /proc once per pid and kept in one mutex-guarded table, so a later lookup does no I/O and
 * still answers after the process has ended. Roles come from matching the Python functions a
 * process ran against a fixed, ordered table. The shortening step is pure text work on a joined
 * command line and touches no shared state.
 */
#include "report/process_titles.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vantelo::performance {

namespace {

// Enough for any job's processes; a job that starts more than this many
// keeps the first ones' command lines.
constexpr std::size_t MAX_PROCESSES = 4096;

struct CommandLines {
  std::mutex lock;
  // An entry holding nullopt means the read was tried and gave nothing, so that pid is not tried
  // again.
  std::unordered_map<std::uint64_t, std::optional<std::string>> by_pid;  // guarded by lock
};

CommandLines& command_lines() {
  // Never destroyed: the sampler may still note a child while the process
  // exits.
  static CommandLines* const table = new CommandLines;
  return *table;
}

// The kernel separates the arguments with NUL bytes and ends the last one with another. The
// trailing ones go first, so that turning the rest into spaces leaves no blank at the end.
std::optional<std::string> read_command_line(std::uint64_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.empty()) return std::nullopt;
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// Python functions that tell what a process is, most telling first.
struct Role {
  std::string_view file_suffix;
  std::string_view function;  // empty: any function of the file
  std::string_view role;
};
// Order decides between several matches: a pool worker also runs _bootstrap of
// multiprocessing/process.py, so that general entry has to stay last.
constexpr Role ROLES[] = {
    {"multiprocessing/pool.py", "worker", "multiprocessing worker (pool)"},
    {"concurrent/futures/process.py", "_process_worker", "process pool worker"},
    {"distributed/nanny.py", "", "dask worker"},
    {"distributed/worker.py", "", "dask worker"},
    {"multiprocessing/forkserver.py", "main", "multiprocessing fork server"},
    {"multiprocessing/resource_tracker.py", "main", "multiprocessing resource tracker"},
    {"multiprocessing/process.py", "_bootstrap", "multiprocessing process"},
};

}  // namespace

void note_process_command_line(std::uint64_t pid) {
  CommandLines& table = command_lines();
  {
    std::lock_guard<std::mutex> g(table.lock);
    if (table.by_pid.count(pid) != 0 || table.by_pid.size() >= MAX_PROCESSES) return;
  }
  // Read without the lock, so file I/O does not hold up other threads. Two threads may both get
  // here for one pid; emplace then keeps the first result.
  std::optional<std::string> text = read_command_line(pid);
  std::lock_guard<std::mutex> g(table.lock);
  table.by_pid.emplace(pid, std::move(text));
}

std::optional<std::string> process_command_line(std::uint64_t pid) {
  CommandLines& table = command_lines();
  std::lock_guard<std::mutex> g(table.lock);
  auto it = table.by_pid.find(pid);
  return it == table.by_pid.end() ? std::nullopt : it->second;
}

std::string process_role(const std::vector<std::pair<std::string_view, std::string_view>>& functions) {
  // The table is the outer loop, so its order wins over the order of the functions passed in.
  for (const Role& role : ROLES) {
    for (const auto& [file, function] : functions) {
      if (file.ends_with(role.file_suffix) && (role.function.empty() || function == role.function)) {
        return std::string(role.role);
      }
    }
  }
  return {};
}

std::string short_command_line(std::string_view command_line) {
  std::vector<std::string_view> words;
  for (std::size_t start = 0; start <= command_line.size();) {
    // At the end of the text find gives npos, which min turns into the size; start then passes the
    // size and the loop ends.
    const std::size_t end = std::min(command_line.find(' ', start), command_line.size());
    words.push_back(command_line.substr(start, end - start));
    start = end + 1;
  }
  // "python -m vantelo run [options] program...": the launcher's part says
  // nothing about the process, the program does.
  for (std::size_t i = 1; i + 2 < words.size(); ++i) {
    if (words[i] != "-m" || words[i + 1] != "vantelo" || words[i + 2] != "run") continue;
    std::size_t program = i + 3;
    // Stops at the program, or at a -m or -c that introduces it. "python -m vantelo run -o
    // out.html train.py" has i = 1; program goes from 4 to 6, and erasing words 1 to 5 leaves
    // "python train.py".
    while (program < words.size() && words[program].starts_with('-') && words[program] != "-m" &&
           words[program] != "-c") {
      const bool takes_value = words[program] == "-o" || words[program] == "--output" || words[program] == "--job-id";
      if (words[program++] == "--") break;
      if (takes_value) ++program;
    }
    // A value-taking option as the last word moves program one past the end, hence the min.
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(i),
                words.begin() + static_cast<std::ptrdiff_t>(std::min(program, words.size())));
    break;
  }
  std::string out;
  for (std::string_view word : words) {
    if (!word.starts_with('-')) {
      const std::size_t slash = word.rfind('/');
      // A word ending in a slash stays whole, as its file name would be empty.
      if (slash != std::string_view::npos && slash + 1 < word.size()) word = word.substr(slash + 1);
    }
    if (!out.empty()) out += ' ';
    out += word;
  }
  if (out.size() > MAX_COMMAND_TEXT) {
    std::size_t cut = MAX_COMMAND_TEXT - 1;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    out.resize(cut);
    out += "…";
  }
  return out;
}

}  // namespace vantelo::performance
