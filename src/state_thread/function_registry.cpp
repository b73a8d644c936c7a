/*
 * Keeps what is known of each registered function and uses it to turn captured stacks into text.
 * HashingFunctionLocations collects names by id and to_reader() hands its map to a
 * FunctionLocationsReader, which works out shortened names once so that later lookups are plain
 * map reads. CallstackCleanup separately holds line tables and the id sets that decide which
 * frames are shown; functions and entry points must be registered before cleanup() can recognise
 * them. The installed lookups are shared by the whole process through atomics.
 */
#include "state_thread/function_registry.h"

#include <atomic>

namespace vantelo::state_thread {

namespace {
// Null until installed. Callers load a pointer once into a local, so the null test and the call
// use the same value.
std::atomic<DisplayNameLookup> DISPLAY_NAME_LOOKUP{nullptr};
std::atomic<PathRootsLookup> PATH_ROOTS_LOOKUP{nullptr};
std::atomic<ThreadNamesLookup> THREAD_NAMES_LOOKUP{nullptr};
std::atomic<ProgramRootsLookup> PROGRAM_ROOTS_LOOKUP{nullptr};
constexpr std::string_view UNKNOWN = "UNKNOWN";
std::atomic<bool> INTERPRETER_GIVEN_UP{false};
}  // namespace

// The release store pairs with the acquire load below: a thread that reads true also sees what the
// caller wrote before giving up. Nothing here sets the flag back.
void stop_using_the_interpreter_for_good() noexcept { INTERPRETER_GIVEN_UP.store(true, std::memory_order_release); }
bool interpreter_given_up_for_good() noexcept { return INTERPRETER_GIVEN_UP.load(std::memory_order_acquire); }

void set_display_name_lookup(DisplayNameLookup lookup) { DISPLAY_NAME_LOOKUP.store(lookup); }
void set_path_roots_lookup(PathRootsLookup lookup) { PATH_ROOTS_LOOKUP.store(lookup); }
void set_thread_names_lookup(ThreadNamesLookup lookup) { THREAD_NAMES_LOOKUP.store(lookup); }
std::vector<std::string> path_roots() {
  PathRootsLookup lookup = PATH_ROOTS_LOOKUP.load();
  return lookup == nullptr ? std::vector<std::string>{} : lookup();
}
void set_program_roots_lookup(ProgramRootsLookup lookup) { PROGRAM_ROOTS_LOOKUP.store(lookup); }
ProgramRoots program_roots() {
  ProgramRootsLookup lookup = PROGRAM_ROOTS_LOOKUP.load();
  return lookup == nullptr ? ProgramRoots{} : lookup();
}
ThreadNames thread_names() {
  ThreadNamesLookup lookup = THREAD_NAMES_LOOKUP.load();
  return lookup == nullptr ? ThreadNames{} : lookup();
}

FunctionLocationsReader::FunctionLocationsReader(DisplayFilenames display_filenames,
                                                 std::shared_ptr<const FunctionLocationMap> locations,
                                                 const std::vector<std::string>& roots)
    : display_filenames_(std::move(display_filenames)), function_locations_(std::move(locations)) {
  if (roots.empty()) return;
  for (const auto& [id, location] : *function_locations_) {
    const std::string& filename = location.first;
    auto display = display_filenames_.find(filename);
    const std::string& shown = display == display_filenames_.end() ? filename : display->second;
    // Functions of one file share a shown name, so it is shortened only once.
    if (short_filenames_.count(shown) != 0) continue;
    const std::string_view shortened = memtrack::shorten_filename(shown, roots);
    // A changed length means a root was cut off; other names are left out and the getter falls
    // back to the shown name.
    if (shortened.size() != shown.size()) short_filenames_.emplace(shown, std::string(shortened));
  }
}

memtrack::FunctionLocation FunctionLocationsReader::get_function_and_filename_and_display_filename(
    FunctionId id) const {
  auto it = function_locations_->find(id);
  if (it == function_locations_->end()) return {UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN};
  const std::string& filename = it->second.first;
  auto display = display_filenames_.find(filename);
  const std::string& shown = display == display_filenames_.end() ? filename : display->second;
  auto short_name = short_filenames_.find(shown);
  return {it->second.second, filename, shown, short_name == short_filenames_.end() ? shown : short_name->second};
}

void HashingFunctionLocations::add_function(FunctionId id, std::string filename, std::string function_name) {
  // Shared with a clone: copy before writing.
  if (locations_.use_count() > 1) locations_ = std::make_shared<FunctionLocationMap>(*locations_);
  (*locations_)[id] = {std::move(filename), std::move(function_name)};
}

// Moves the map out, so this registry must not be used afterwards. Converting a cheap_clone()
// keeps the original usable: its next add_function() sees the map shared with the reader and
// copies it first.
FunctionLocationsReader HashingFunctionLocations::to_reader() && {
  DisplayFilenames display;
  if (DisplayNameLookup lookup = DISPLAY_NAME_LOOKUP.load()) {
    std::vector<std::string> files;
    files.reserve(locations_->size());
    for (const auto& [id, loc] : *locations_) files.push_back(loc.first);
    display = lookup(files);
  }
  return FunctionLocationsReader(std::move(display), std::move(locations_), path_roots());
}

namespace {
// Enough for the launcher's frames below the entry point many times over.
constexpr size_t MAX_UNCLASSIFIED = 1024;
}  // namespace

bool CallstackCleanup::is_profiler_file(std::string_view filename) const {
  // Every string starts with an empty prefix, so without the first test all files would match
  // while the directory is unknown.
  return !profiler_directory_.empty() && filename.starts_with(profiler_directory_);
}

void CallstackCleanup::insert_function(FunctionId id, std::string_view filename, std::string_view function_name,
                                       Linetable linetable) {
  insert_function_linetable(id, std::move(linetable));
  if (function_name == ENTRYPOINT_FUNCTION_NAME) {
    insert_entrypoint_function(id);
    const size_t slash = filename.rfind('/');
    if (profiler_directory_.empty() && slash != std::string_view::npos) {
      // The slash is kept: "/lib/prof/run.py" gives "/lib/prof/", which "/lib/profile/a.py" does
      // not match. The first entry point with a slash settles the directory; later ones leave it
      // alone.
      profiler_directory_ = std::string(filename.substr(0, slash + 1));
      for (const auto& [earlier, name] : unclassified_) {
        if (is_profiler_file(name)) profiler_functions_.insert(earlier);
      }
      unclassified_.clear();
      unclassified_.shrink_to_fit();
    }
  }
  // Comes after the entry point block, so the entry point's own file is already tested against the
  // directory it has just set.
  if (is_profiler_file(filename)) {
    profiler_functions_.insert(id);
  } else if (profiler_directory_.empty() && unclassified_.size() < MAX_UNCLASSIFIED) {
    unclassified_.emplace_back(id, filename);
  }
}

std::optional<Callstack> CallstackCleanup::cleanup(const Callstack& callstack) const {
  const auto& calls = callstack.calls();
  size_t start = 0;
  // Scans from the innermost frame, last in the list. For [launcher, entry, main, load] it stops
  // at i = 2, and start = 2 keeps [main, load]. With no entry point start stays 0 and the whole
  // stack is kept.
  for (size_t i = calls.size(); i > 0; --i) {
    if (entrypoint_functions_.count(calls[i - 1].function) != 0) {
      start = i;
      break;
    }
  }
  if (start != 0 && start == calls.size()) return std::nullopt;
  std::vector<memtrack::CallSiteId> out(calls.begin() + static_cast<std::ptrdiff_t>(start), calls.end());
  for (auto& call : out) {
    if (profiler_functions_.count(call.function) != 0) return std::nullopt;
    if (!call.line_number.is_bytecode_index()) continue;
    int32_t line = 0;
    if (auto it = linetables_.find(call.function); it != linetables_.end()) {
      line = it->second.get_line_number(call.line_number.get_bytecode_index(), memtrack::MissingLine::Preceding)
                 .value_or(0);
    }
    // A negative line becomes 0 before the cast; -1 would otherwise turn into 4294967295.
    call.line_number = memtrack::LineNumberInfo::LineNumber(static_cast<uint32_t>(line < 0 ? 0 : line));
  }
  return Callstack::from_vec(std::move(out));
}

}  // namespace vantelo::state_thread
