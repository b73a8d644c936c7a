#pragma once
// What the timelines' heading of each process of the job says beside its
// number: what the process is (a pool's worker, a dask worker), told from
// the Python code its threads were seen running, or else its command line,
// shortened.
//
// The command line is read from /proc/<pid>/cmdline while the process lives:
// the sampler notes each process when its first sample arrives, before the
// process can have ended. A forked child has its parent's command line, so
// for it what its threads ran is the better hint.
//
// Threading: note_process_command_line and process_command_line may be
// called from any thread (one lock guards the table).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantelo::performance {

// Reads and keeps the command line of pid, once per pid; nothing when it
// cannot be read. Cheap after the first call for a pid. Performs I/O: for
// the profiler's threads, never an application thread.
void note_process_command_line(std::uint64_t pid);
// What note_process_command_line read, arguments joined by spaces.
std::optional<std::string> process_command_line(std::uint64_t pid);

// The role of a process whose threads ran these Python functions, given as
// (file, function) pairs: "multiprocessing worker (pool)", "process pool
// worker", "dask worker", "multiprocessing process", ...; empty when none is
// recognised.
std::string process_role(const std::vector<std::pair<std::string_view, std::string_view>>& functions);

// The command line as a heading shows it: the launcher's own part ("-m
// vantelo run" and its options) left out, each path reduced to its file name
// (the job's full command is on the page already), and at most
// MAX_COMMAND_TEXT characters ("…" where cut).
inline constexpr std::size_t MAX_COMMAND_TEXT = 60;
std::string short_command_line(std::string_view command_line);

}  // namespace vantelo::performance
