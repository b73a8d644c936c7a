#pragma once
// The function registry and call-stack clean-up held by the memory state
// thread: what turns captured stacks (function ids and bytecode offsets) into
// names, files and lines when a report is drawn.
//
// Threading: mutated and read on the state thread only. Building a reader
// consults the interpreter (notebook display names) under its lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "memtrack/src/memorytracking/callstack.h"
#include "memtrack/src/python/linetable.h"

namespace vantelo::state_thread {

using memtrack::Callstack;
using memtrack::FunctionId;
using memtrack::Linetable;

inline constexpr std::string_view ENTRYPOINT_FUNCTION_NAME = "__magic_vantelo_profile";

// file name -> (file name, function name)
using FunctionLocationMap = std::unordered_map<FunctionId, std::pair<std::string, std::string>>;
// file name -> display name (notebook cells)
using DisplayFilenames = std::unordered_map<std::string, std::string>;

class FunctionLocationsReader {
 public:
  // roots: directories (each ending with "/") that graphs show file names
  // relative to; see memtrack::shorten_filename.
  FunctionLocationsReader(DisplayFilenames display_filenames, std::shared_ptr<const FunctionLocationMap> locations,
                          const std::vector<std::string>& roots = {});

  // (function name, file name, display name, short name); "UNKNOWN" for all
  // of them for an id that was never registered.
  memtrack::FunctionLocation get_function_and_filename_and_display_filename(FunctionId id) const;

 private:
  DisplayFilenames display_filenames_;
  std::shared_ptr<const FunctionLocationMap> function_locations_;
  // display name -> short name, for the names that a root shortens.
  std::unordered_map<std::string, std::string> short_filenames_;
};

// Looks up notebook display names for a list of file names; installed by the
// Python side (it needs the interpreter). Without one, no display names.
using DisplayNameLookup = DisplayFilenames (*)(const std::vector<std::string>& files);
void set_display_name_lookup(DisplayNameLookup lookup);

// The directories graphs show file names relative to (the program's
// directory, the standard library, site-packages), longest first, each
// ending with "/"; installed by the Python side. Without one, none.
using PathRootsLookup = std::vector<std::string> (*)();
void set_path_roots_lookup(PathRootsLookup lookup);
std::vector<std::string> path_roots();

// The directories that tell the program's own code from the rest (see
// report::ProgramFiles), each with whether files under it are the
// program's; installed by the Python side. The last answer given with the
// interpreter's help is kept and given again while the lookups are off (at
// checkpoints), so a caller that can should ask once early (at the job's
// start). Without a lookup, none.
using ProgramRoots = std::vector<std::pair<std::string, bool>>;
using ProgramRootsLookup = ProgramRoots (*)();
void set_program_roots_lookup(ProgramRootsLookup lookup);
ProgramRoots program_roots();

// Python thread names (threading's Thread.name) by kernel thread id, for the
// threads of this process whose Thread objects still exist; installed by the
// Python side. thread_names() is empty without one.
using ThreadNames = std::unordered_map<std::uint64_t, std::string>;
using ThreadNamesLookup = ThreadNames (*)();
void set_thread_names_lookup(ThreadNamesLookup lookup);
ThreadNames thread_names();

// Installs the interpreter-backed source-line and display-name lookups
// (defined with the Python bindings).
void install_python_lookups();

// While one lives, the lookups above answer nothing (no source text, no
// notebook names) without touching the interpreter. For rendering on the
// state thread while the program runs: linecache opens source files at the
// lowest free descriptor number, which a program may be about to dup2 onto,
// and the interpreter lock would make the program wait. State thread only.
class [[nodiscard]] PythonLookupsOff {
 public:
  PythonLookupsOff();
  ~PythonLookupsOff();
  PythonLookupsOff(const PythonLookupsOff&) = delete;
  PythonLookupsOff& operator=(const PythonLookupsOff&) = delete;

 private:
  bool previous_;
};

// Called by a thread that stops waiting for a report before it is written:
// the interpreter may be finalised and freed under the state thread from
// then on, and taking its lock after that is a crash, not an orderly
// pthread_exit. From then on the state thread leaves the interpreter alone:
// the lookups answer nothing, and the job's messages go to standard error.
void stop_using_the_interpreter_for_good() noexcept;
bool interpreter_given_up_for_good() noexcept;

// The registry. Copies share the map until one of them is written
// (copy-on-write), so cheap_clone() is constant time.
class HashingFunctionLocations {
 public:
  HashingFunctionLocations() : locations_(std::make_shared<FunctionLocationMap>()) {}
  // Replaces an earlier entry for the same id.
  void add_function(FunctionId id, std::string filename, std::string function_name);
  HashingFunctionLocations cheap_clone() const { return *this; }
  FunctionLocationsReader to_reader() &&;
  size_t size() const { return locations_->size(); }

 private:
  std::shared_ptr<FunctionLocationMap> locations_;
};

// What the graphs, the tables and the timelines show of a captured stack:
// the program's frames only, with lines in place of bytecode offsets.
//
// The profiler's Python code is a guest in the program's stacks. Its entry
// points (functions named ENTRYPOINT_FUNCTION_NAME) are where it hands
// control to the program: the launcher's call of the program's code and its
// call of the program's exception hook, and the notebook magic's call of a
// cell's code (inside the launcher's call of the kernel). Everything outside
// the innermost entry point, and the entry point itself, is cut, so a stack
// starts with the program's own first frame (the `<module>` of its script,
// or of the profiled cell), as in Python's own tracebacks; the kernel's and
// the magic's frames around a cell are the profiler's frames and the
// kernel's machinery, not the cell's work. The profiler's other Python files are those of
// the entry point's directory (the package, its child start-up hook
// included); a stack that still has one of their frames after the cut is the
// profiler's work (the report being written at exit, the launcher waiting,
// the program calling the profiler's API) and is left out altogether, as is
// a stack the cut leaves empty (the entry point's own work). Dropping such a
// sample, rather than cutting the profiler's frames from it, keeps the
// profiler's costs off the program's lines; what the profiler does beneath a
// call of its API never shows as the program's line either.
class CallstackCleanup {
 public:
  // Takes every registered function: its line table, and whether it is an
  // entry point or in the profiler's files.
  void insert_function(FunctionId id, std::string_view filename, std::string_view function_name, Linetable linetable);
  void insert_function_linetable(FunctionId id, Linetable linetable) { linetables_[id] = std::move(linetable); }
  void insert_entrypoint_function(FunctionId id) { entrypoint_functions_.insert(id); }
  // The stack to show for a captured one (see above), or nothing when the
  // sample is the profiler's. Lines are 0 where no table places the offset.
  std::optional<Callstack> cleanup(const Callstack& callstack) const;

 private:
  bool is_profiler_file(std::string_view filename) const;

  std::unordered_map<FunctionId, Linetable> linetables_;
  std::unordered_set<FunctionId> entrypoint_functions_;
  std::unordered_set<FunctionId> profiler_functions_;
  // The entry point's directory with its trailing "/"; empty until an entry
  // point in a directory is registered.
  std::string profiler_directory_;
  // Functions registered before the profiler's directory was known (the
  // launcher's frames below the entry point), classified once it is.
  // Bounded: without an entry point nothing here is ever the profiler's.
  std::vector<std::pair<FunctionId, std::string>> unclassified_;
};

}  // namespace vantelo::state_thread
