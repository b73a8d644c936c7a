#include "job/job.h"

#include <Python.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "configuration/configuration.h"
#include "memory/thread_state/thread_state.h"
#include "native_thread/native_thread.h"
#include "native_thread/profiler_files.h"
#include "python/runtime_check.h"
#include "python_api/pyutil.h"
#include "report/memory_flamegraph.h"
#include "report/store_report.h"
#include "report_archive/src/combo_key.h"
#include "report_archive/src/tar.h"
#include "state_thread/function_registry.h"
#include "state_thread/send_to_state_thread.h"
#include "storage_client/src/lib/hooks.h"
#include "util/descriptors.h"
#include "util/env.h"
#include "util/logging.h"

extern char** environ;

namespace vantelo::job {

constinit util::SafeLazyWrapper<JobSlot, make_job_slot> JOB_SESSION;
JobSlot make_job_slot() { return {}; }
void reinitialize_JOB_SESSION_static() { JOB_SESSION.reinitialize(); }

namespace {
std::atomic<JobSamplerFactory> SAMPLER_FACTORY{nullptr};
std::atomic<MemoryProfileWriter> MEMORY_WRITER{nullptr};

// The report's directory goes as text: pathlib would be one more module for
// the launcher to import before every program (see _bootstrap).
constexpr const char* REPORT_SUCCESS_SNIPPET =
    "\nfrom vantelo.api import _log_result\n"
    "_log_result(job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb,\n"
    "            local_error=local_error)\n";
constexpr const char* LOG_ERROR_SNIPPET = "\nfrom vantelo.api import _LOGGER\n_LOGGER.error(message)\n";
constexpr const char* SHUTDOWN_HOOK_SNIPPET =
    "\nimport atexit\nfrom vantelo.api import _finish_job\natexit.register(_finish_job)\n";

PyObject* optional_str(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "replace");
}

// Runs a snippet with the given locals and no globals of its own.
bool run_with_locals(const char* source, PyObject* locals, std::string* error) {
  // What it prints reaches the program's streams, from the state thread too.
  util::ProgramStreamsForPython streams;
  py::Ref globals(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
    *error = py::fetch_exception_text();
    return false;
  }
  py::Ref r(py::eval_source(source, globals.get(), locals));
  if (!r) {
    *error = py::fetch_exception_text();
    return false;
  }
  return true;
}

// The file: URL of an absolute path: every byte but the unreserved ones and
// '/' percent-encoded, so that a name with a space, '#', '%' or '?' (or any
// non-ASCII byte) names that file and not another.
std::string file_url(const std::filesystem::path& absolute) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const unsigned char c : absolute.native()) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || c == '/') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += HEX[c >> 4];
      url += HEX[c & 15];
    }
  }
  return url;
}

// Hands a file: URL to the desktop's browser; failures are silent.
void open_in_browser(const std::filesystem::path& file) {
  const std::string url = file_url(file);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ) == 0) {
    int status;
    ::waitpid(pid, &status, 0);  // xdg-open returns once the browser is asked
  }
  posix_spawn_file_actions_destroy(&actions);
}

// The storage client's threads (registration, upload) are profiler threads:
// they block the program's signals, nothing they allocate is the program's,
// and they are not shown among the program's threads.
bool start_storage_thread(const char* name, std::function<void()> body) {
  try {
    native_thread::ProfilerThread thread(name, [body = std::move(body)] {
      memory::NoTracking::forever(memory::prevent_tracking());
      body();
    });
    return true;  // detached as it goes out of scope
  } catch (const panics::Panic&) {
    return false;
  }
}

// (user, system) CPU seconds of this process and of the children it has
// waited for.
std::pair<double, double> cpu_seconds() {
  double user = 0;
  double system = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage usage {};
    if (::getrusage(who, &usage) != 0) continue;
    user += static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
    system += static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
  }
  return {user, system};
}

// Descriptors kept for the end of a job. A program that holds every
// descriptor its limit allows (a low `ulimit -n`, or a leak) would leave the
// report nothing to open: the compression library loaded on first use, the
// output directory and its files, the modules the summary imports. So a few
// are taken at start-up, placed where the program rarely looks (the middle of
// its range, below the soft limit, where a released number can be opened
// again), and given back just before the report is written; they are taken
// again afterwards, for the next job. Needed only where the profiler's
// threads share the program's table: in a table of their own (the normal
// case) the report's files never compete with the program's.
constexpr int REPORT_RESERVE = 6;
struct ReportReserve {
  std::mutex lock;
  int fds[REPORT_RESERVE] = {-1, -1, -1, -1, -1, -1};  // guarded by lock
};
ReportReserve& report_reserve() {
  static ReportReserve reserve;
  return reserve;
}

void take_report_reserve() {
  if (native_thread::profiler_table_is_private()) return;
  ReportReserve& reserve = report_reserve();
  std::lock_guard<std::mutex> g(reserve.lock);
  for (int& fd : reserve.fds) {
    if (fd >= 0) continue;
    fd = util::move_descriptor_high(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (fd < 0) return;
    util::keep_descriptor(fd);
  }
}

void release_report_reserve() {
  ReportReserve& reserve = report_reserve();
  std::lock_guard<std::mutex> g(reserve.lock);
  for (int& fd : reserve.fds) {
    util::release_descriptor(fd);
    fd = -1;
  }
}

void dump_handler(std::shared_ptr<CurrentJob> job, state_thread::TrackerState& state) {
  if (!job) return;
  release_report_reserve();
  job->upload_report(state);
  take_report_reserve();
}

// The two checkpoint files, written in turn, so that a process killed while
// writing one leaves the other whole. Opened once at start-up, before the
// program runs, and kept far above the program's descriptor numbers: a
// file opened for every checkpoint would take the lowest free number, which
// a program may be about to dup2 onto (and then it would receive our bytes).
// A program that closes every descriptor it did not open itself (daemons
// do, with closerange) closes ours too: the file is then opened again by
// its name, which lies in the launcher's private directory.
struct CheckpointSlot {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};
struct CheckpointFiles {
  std::string path;  // PATH, of PATH.0 and PATH.1
  CheckpointSlot slots[2];
  uint64_t next_sequence = 1;
  bool enabled() const { return !path.empty(); }
};
CheckpointFiles& checkpoint_files() {
  static CheckpointFiles files;
  return files;
}

// Opens PATH.i for writing, kept high; absent with the reason.
util::Result<CheckpointSlot> open_checkpoint_slot(const std::string& path, int i) {
  const std::string name = path + "." + std::to_string(i);
  int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return util::Error::of("cannot open " + name + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::Error::of("cannot open " + name + ": not a regular file");
  }
  fd = util::move_descriptor_high(fd);
  util::keep_descriptor(fd);
  return CheckpointSlot{fd, st.st_dev, st.st_ino};
}

void open_checkpoint_files(const std::string& path) {
  CheckpointFiles& files = checkpoint_files();
  for (int i = 0; i < 2; ++i) {
    auto slot = open_checkpoint_slot(path, i);
    if (!slot) {
      util::log_error("vantelo: no checkpoints: " + slot.error().message);
      for (int j = 0; j < i; ++j) util::release_descriptor(files.slots[j].fd);
      files = CheckpointFiles{};
      return;
    }
    files.slots[i] = *slot;
  }
  files.path = path;
}

// The descriptor still is our file (a program may have closed it and
// opened something else under its number).
bool still_ours(const CheckpointSlot& slot) {
  struct stat st;
  return slot.fd >= 0 && ::fstat(slot.fd, &st) == 0 && st.st_dev == slot.device && st.st_ino == slot.inode;
}

// The descriptor of checkpoint file i, opened again if the program closed
// it. The number it had is the program's now (closed, or reused for one of
// its own files): it is forgotten, never closed.
util::Result<int> checkpoint_descriptor(int i) {
  CheckpointFiles& files = checkpoint_files();
  CheckpointSlot& slot = files.slots[i];
  if (still_ours(slot)) return slot.fd;
  util::forget_descriptor(slot.fd);
  slot = CheckpointSlot{};
  auto reopened = open_checkpoint_slot(files.path, i);
  if (!reopened) return util::Error::of("the program closed the checkpoint file, and " + reopened.error().message);
  slot = *reopened;
  return slot.fd;
}

util::Status write_all_at(int fd, const uint8_t* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return util::Error::of(std::string("cannot write a checkpoint: ") + std::strerror(errno));
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return util::ok_status();
}

// A checkpoint file is the tar, then CHECKPOINT_TRAILER_MAGIC, the
// sequence number and the tar's length (both 8 bytes, little-endian). The
// file is emptied first, the tar streamed into it as the report's files are
// rendered (so no copy of the whole tar is held), and the trailer written
// last: a file whose trailer does not describe it is a checkpoint cut short.
// The sequence moves on, and the next checkpoint goes to the other file,
// only once a checkpoint is whole: a failed one is overwritten by the next,
// and the other file keeps the last good one.
class CheckpointFileWriter {
 public:
  static util::Result<CheckpointFileWriter> begin() {
    CheckpointFiles& files = checkpoint_files();
    const uint64_t sequence = files.next_sequence;
    const auto fd = checkpoint_descriptor(static_cast<int>(sequence % 2));
    if (!fd) return fd.error();
    if (::ftruncate(*fd, 0) != 0) {
      return util::Error::of(std::string("cannot write a checkpoint: ") + std::strerror(errno));
    }
    return CheckpointFileWriter(*fd, sequence);
  }

  report_archive::ByteSink sink() {
    return [this](std::span<const uint8_t> bytes) {
      util::Status st = write_all_at(fd_, bytes.data(), bytes.size(), static_cast<off_t>(length_));
      length_ += bytes.size();
      return st;
    };
  }

  util::Status finish() {
    std::vector<uint8_t> trailer(CHECKPOINT_TRAILER_MAGIC, CHECKPOINT_TRAILER_MAGIC + 16);
    for (uint64_t v : {sequence_, length_}) {
      for (int i = 0; i < 8; ++i) trailer.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    util::Status st = write_all_at(fd_, trailer.data(), trailer.size(), static_cast<off_t>(length_));
    if (st.ok()) checkpoint_files().next_sequence = sequence_ + 1;
    return st;
  }

 private:
  CheckpointFileWriter(int fd, uint64_t sequence) : fd_(fd), sequence_(sequence) {}
  int fd_;
  uint64_t sequence_;
  uint64_t length_ = 0;
};

// Once the job's own report is written: no checkpoint may take its place
// (a file the program closed is opened again to be emptied).
void discard_checkpoints() {
  if (!checkpoint_files().enabled()) return;
  for (int i = 0; i < 2; ++i) {
    if (auto fd = checkpoint_descriptor(i)) (void)::ftruncate(*fd, 0);
  }
}

// A checkpoint takes no longer than 1/CHECKPOINT_COST_RATIO of the time
// between two, and two are at least CHECKPOINT_MIN_GAP apart: the state
// thread spends at most ~5% of a core on them. The cost is the state
// thread's own CPU time: on a busy machine the wall time of a checkpoint
// also counts the time others had the core, and would space checkpoints
// out for no saving of ours. The sampler asks about every 0.2 s, so that a
// grown peak is in a checkpoint at most CHECKPOINT_MIN_GAP (plus one request)
// after it was reached, as long as checkpoints are cheap.
constexpr auto CHECKPOINT_MIN_GAP = std::chrono::seconds(2);
constexpr int CHECKPOINT_COST_RATIO = 20;
// Without a new peak, the timelines are brought up to date this often.
constexpr auto CHECKPOINT_REFRESH = std::chrono::seconds(30);

std::chrono::nanoseconds thread_cpu_time() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void checkpoint_handler(state_thread::TrackerState& state) {
  if (!checkpoint_files().enabled()) return;
  std::shared_ptr<CurrentJob> job;
  {
    JobSlot& slot = *JOB_SESSION;
    std::lock_guard<std::mutex> g(slot.lock);
    job = slot.job;
  }
  if (job) job->write_checkpoint(state);
}

}  // namespace

void request_checkpoint() {
  if (!checkpoint_files().enabled()) return;
  (void)state_thread::UPDATE_STATE->try_send(state_thread::CheckpointCommand{});
}

namespace {

// The launcher that watches this program names itself. Killed outright
// (SIGKILL leaves it no time to pass anything on), it would leave the
// program running as an orphan that whoever killed the launcher believes
// ended; so the program dies with it, as it would have died had it been
// killed itself.
void die_with_watching_launcher() {
  const std::optional<std::string> text = util::env_var("__VANTELO_WATCHER_PID");
  if (!text) return;
  char* end = nullptr;
  const long watcher = std::strtol(text->c_str(), &end, 10);
  if (end == text->c_str() || *end != '\0' || watcher <= 1 || getppid() != watcher) return;
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return;
  // The launcher may have died before the request took effect.
  if (getppid() != watcher) raise(SIGKILL);
}

}  // namespace

void set_job_sampler_factory(JobSamplerFactory factory) { SAMPLER_FACTORY.store(factory); }
void set_memory_profile_writer(MemoryProfileWriter writer) { MEMORY_WRITER.store(writer); }
void install_job_hooks() {
  storage_client::set_thread_starter(start_storage_thread);
  storage_client::set_log_sink([](storage_client::LogLevel level, std::string_view message) {
    util::log(level == storage_client::LogLevel::Error ? util::LogLevel::Error : util::LogLevel::Info, message);
  });
  state_thread::set_dump_handler(dump_handler);
  take_report_reserve();
  if (const char* path = std::getenv("__VANTELO_CHECKPOINT"); path != nullptr && path[0] == '/') {
    // In the profiler's own table, where the program can neither see nor
    // close them; the state thread writes them there.
    if (!checkpoint_files().enabled()) native_thread::run_in_profiler_table([path] { open_checkpoint_files(path); });
    report::read_host_facts();
    die_with_watching_launcher();
  }
  state_thread::set_checkpoint_handler(checkpoint_handler);
  state_thread::install_python_lookups();
  if (MEMORY_WRITER.load() == nullptr) MEMORY_WRITER.store(state_thread::write_peak_memory_files);
}

CurrentJob::CurrentJob()
    : start_time(std::chrono::system_clock::now()), steady_start_time(std::chrono::steady_clock::now()) {
  std::tie(user_cpu_at_start, system_cpu_at_start) = cpu_seconds();
  auto key = report_archive::generate_combo_key();
  combo_key_ = key ? *key : std::string();
  if (JobSamplerFactory factory = SAMPLER_FACTORY.load()) sampler = factory();
}

CurrentJob::~CurrentJob() {
  if (sampler) sampler->stop_and_join();
}

util::Status CurrentJob::render_report(state_thread::TrackerState& state, const report::AddFile& add_file, bool keep) {
  report::ReportInputs inputs;
  inputs.python_version = python::python_version();
  inputs.write_memory_profiling = [&](const report::AddFile& add) -> util::Result<memtrack::LeftOutCallstacks> {
    MemoryProfileWriter w = MEMORY_WRITER.load();
    if (w == nullptr) return util::Error::of("memory flamegraphs are not available in this build");
    return w(state, add);
  };
  inputs.dump_profile = [&](const report::AddFile& add) -> util::Result<std::vector<report::TimelineHTMLElement>> {
    if (!sampler) return std::vector<report::TimelineHTMLElement>{};
    return sampler->dump_profile(add, state, keep);
  };
  inputs.memory_over_time = [&]() -> std::optional<report::MemoryOverTime> {
    if (!sampler) return std::nullopt;
    return sampler->memory_over_time(state);
  };
  // The job's figures as of now: at the end, the program has finished its
  // work; at a checkpoint, so far.
  report::JobFigures& figures = inputs.figures;
  figures.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - steady_start_time).count();
  const auto [user, system] = cpu_seconds();
  figures.cpu_user_seconds = std::max(0.0, user - user_cpu_at_start);
  figures.cpu_system_seconds = std::max(0.0, system - system_cpu_at_start);
  figures.peak_bytes = state.tracker.get_peak_allocated_bytes();
  if (state.peak_time) {
    figures.peak_at_seconds =
        std::max(0.0, std::chrono::duration<double>(*state.peak_time - steady_start_time).count());
  }
  figures.path_roots = state_thread::path_roots();
  figures.program_files = report::ProgramFiles(state_thread::program_roots());
  figures.memory_limit_bytes = report::host_memory_limit();
  return report::write_report(inputs, add_file, job_id.value_or("unknown"), start_time);
}

void CurrentJob::write_checkpoint(state_thread::TrackerState& state) {
  const auto* process = configuration::CONFIGURATION->process();
  if (process == nullptr || !process->generate_report) return;
  state.tracker.check_if_new_peak();
  const uint64_t peak = state.tracker.get_peak_allocated_bytes();
  const auto started = std::chrono::steady_clock::now();
  const auto cpu_started = thread_cpu_time();
  if (checkpoints_.last) {
    const auto since = started - *checkpoints_.last;
    if (since < checkpoints_.min_gap) return;
    if (peak == checkpoints_.peak_bytes && since < CHECKPOINT_REFRESH) return;
  }
  const auto wall = std::chrono::system_clock::now();
  const double seconds = std::chrono::duration<double>(wall - start_time).count();
  const uint64_t mtime = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count()));
  auto file = CheckpointFileWriter::begin();
  std::optional<report_archive::tar::StreamWriter> tar;
  if (file) tar.emplace(file->sink());
  std::string info = "seconds=" + std::to_string(seconds) + "\npeak_kb=" + std::to_string(peak / 1024) +
                     "\ncreate_output=" + (create_output_directory ? "1" : "0") + "\n";
  report::AddFile add_file = [&](std::string_view name, std::string_view bytes) -> util::Status {
    auto st = tar->add_file(name, bytes, mtime);
    if (!st) return st.error();
    return util::ok_status();
  };
  util::Status st = file ? add_file(CHECKPOINT_INFO_PATH, info) : util::Status(file.error());
  if (st.ok() && output_path) st = add_file(CHECKPOINT_OUTPUT_PATH, output_path->native());
  if (st.ok()) {
    state_thread::PythonLookupsOff no_interpreter;
    st = render_report(state, add_file, /*keep=*/true);
  }
  if (st.ok()) st = tar->finish();
  if (st.ok()) st = file->finish();
  const auto took = std::chrono::duration_cast<std::chrono::steady_clock::duration>(thread_cpu_time() - cpu_started);
  checkpoints_.last = started;
  checkpoints_.peak_bytes = peak;
  checkpoints_.min_gap =
      std::max<std::chrono::steady_clock::duration>(CHECKPOINT_MIN_GAP, took * CHECKPOINT_COST_RATIO);
  if (!st.ok() && !checkpoints_.failed) {
    checkpoints_.failed = true;  // told once; later attempts go on quietly
    util::log_error("vantelo: could not write a checkpoint: " + st.error().message);
  }
}

void CurrentJob::upload_report(state_thread::TrackerState& state) {
  util::log_debug("vantelo: the state thread's queue held at most " +
                  std::to_string(state_thread::UPDATE_STATE->queue_most_items()) + " commands");
  if (const state_thread::DroppedEvents dropped = state_thread::dropped_events(); dropped.events > 0) {
    util::log_warn("vantelo: " + std::to_string(dropped.events) +
                   " sampled allocations were not recorded (the profiler fell behind); the report says so");
  }
  state.tracker.check_if_new_peak();
  const uint64_t peak_memory_kb = state.tracker.get_peak_allocated_bytes() / 1024;
  auto writer = [&](report_archive::Archiver& archive) -> util::Status {
    report::AddFile add_file = [&archive](std::string_view path, std::string_view bytes) -> util::Status {
      auto st = archive.add_file(path, bytes);
      if (!st) return st.error();
      return util::ok_status();
    };
    return render_report(state, add_file, /*keep=*/false);
  };
  std::optional<OutputDirectory> directory;
  if (output_path) directory = OutputDirectory{*output_path, create_output_directory};
  const auto* process = configuration::CONFIGURATION->process();
  const std::chrono::milliseconds upload_timeout =
      process != nullptr ? process->upload_timeout : configuration::DEFAULT_UPLOAD_TIMEOUT;
  auto stored = store_and_upload_report(session ? &*session : nullptr, writer, upload_timeout, directory, combo_key_);
  // The job's own report stands, or its failure is told: the checkpoint
  // must not take its place.
  discard_checkpoints();
  if (!stored) {
    log_error("Failed to generate or upload Vantelo report: " + stored.error().message);
    return;
  }
  // The upload failed but the local copy was still written: the user hears
  // about both. An upload that hangs is left to itself, in one line: the job
  // must end (and free its batch slot) within the time it was given.
  if (stored->upload_abandoned) {
    const auto ms = upload_timeout.count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, ms % 1000 == 0 ? "%.0f" : "%.1f", static_cast<double>(ms) / 1000);
    log_error(std::string("Upload abandoned after ") + seconds +
              " s (VANTELO_UPLOAD_TIMEOUT); the report was not stored with the service.");
  } else if (stored->upload_error) {
    log_error("Failed to generate or upload Vantelo report: " + *stored->upload_error);
  }
  report_success_to_user(stored->download_key, stored->decryption_key, peak_memory_kb, stored->report_directory,
                         stored->local_error);
}

void CurrentJob::report_success_to_user(const std::optional<std::string>& download_key,
                                        const std::optional<std::string>& decryption_key, uint64_t peak_memory_kb,
                                        const std::optional<std::filesystem::path>& report_path,
                                        const std::optional<std::string>& local_error) {
  std::string error;
  if (state_thread::interpreter_given_up_for_good()) {
    error = "the interpreter has exited";
  } else {
    py::Gil gil;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(start_time.time_since_epoch()).count();
    py::Ref locals(PyDict_New());
    bool ok = static_cast<bool>(locals);
    auto set = [&](const char* name, PyObject* value) {
      py::Ref v(value);
      if (ok && (!v || PyDict_SetItemString(locals.get(), name, v.get()) != 0)) ok = false;
    };
    set("job_secs_since_epoch", PyLong_FromLongLong(secs < 0 ? 0 : secs));
    set("download_key", optional_str(download_key));
    set("decryption_key", optional_str(decryption_key));
    set("job_id", optional_str(job_id));
    set("report_path", optional_str(report_path ? std::optional<std::string>(report_path->native()) : std::nullopt));
    set("peak_memory_kb", PyLong_FromUnsignedLongLong(peak_memory_kb));
    set("local_error", optional_str(local_error));
    if (!ok) {
      error = py::fetch_exception_text();
    } else {
      run_with_locals(REPORT_SUCCESS_SNIPPET, locals.get(), &error);
    }
  }
  if (!error.empty()) {
    // The companion package could not say it (out of descriptors or memory,
    // the interpreter gone): the one thing the user must learn, where the
    // report is or why there is none, goes straight to standard error.
    std::string line = report_path                ? "=Vantelo= Report: " + (*report_path / "index.html").native()
                       : local_error              ? "=Vantelo= No local report was written: " + *local_error
                       : download_key.has_value() ? "=Vantelo= Report uploaded; download key: " + *download_key
                                                  : "=Vantelo= Profiling finished; no local report was written";
    line += " (no summary: " + error + ")\n";
    util::write_to_program_stream(2, line);
  }
  if (!report_path) return;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::canonical(*report_path, ec);
  if (ec) return;
  const std::filesystem::path index = absolute / "index.html";
  if (std::filesystem::exists(index, ec) && configuration::CONFIGURATION->open_browser) open_in_browser(index);
}

void CurrentJob::log_error(const std::string& message) {
  std::string error;
  if (state_thread::interpreter_given_up_for_good()) {
    error = "the interpreter has exited";
  } else {
    py::Gil gil;
    py::Ref locals(PyDict_New());
    py::Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!locals || !text || PyDict_SetItemString(locals.get(), "message", text.get()) != 0) {
      error = py::fetch_exception_text();
    } else {
      run_with_locals(LOG_ERROR_SNIPPET, locals.get(), &error);
    }
  }
  if (!error.empty()) {
    // Said all the same, in the same form, without the companion package.
    const std::string line = "=Vantelo= " + message + "\n";
    util::write_to_program_stream(2, line);
  }
}

util::Status start_job(std::optional<std::string> job_id, std::optional<std::filesystem::path> output_path) {
  memory::NoTracking guard = memory::prevent_tracking();
  // Asked while the interpreter can answer (checkpoints cannot ask it), and
  // before the slot's lock is taken: the lookup takes the interpreter lock.
  if (!configuration::CONFIGURATION->is_child()) (void)state_thread::program_roots();
  JobSlot& slot = *JOB_SESSION;
  // One lock from the test to the store: two callers racing (the interpreter
  // lock is released around this call) get one job and one error, never a
  // job silently replaced.
  std::lock_guard<std::mutex> g(slot.lock);
  if (slot.job) return util::Error::of("Can't start a job if a job is already running");
  const auto& config = *configuration::CONFIGURATION;
  if (config.is_child()) return util::Error::of("Can't a start a job in a child process");
  bool create_output_directory = false;
  if (output_path) {
    auto existed = configuration::check_output_directory(*output_path);
    if (!existed) return existed.error();
    create_output_directory = !existed.value();
  }
  state_thread::UPDATE_STATE->reset();
  std::optional<storage_client::JobSession> session;
  auto credentials = config.credentials();
  if (credentials && !config.process()->allow_insecure_server &&
      !storage_client::keeps_credentials_private(config.process()->server_url)) {
    // Told once per job; the job goes on without the service.
    const std::string line = "=Vantelo= Not sending the storage credentials to " + config.process()->server_url +
                             ": plain http to another machine would show the secret to anyone on the way (use "
                             "https, or set VANTELO_ALLOW_INSECURE_SERVER=1); the report is kept locally only.\n";
    util::write_to_program_stream(2, line);
    credentials.reset();
  }
  if (credentials) {
    auto registered = storage_client::JobSession::register_session(
        config.process()->server_url, storage_client::Credentials{credentials->access_key, credentials->access_secret});
    if (!registered) {
      util::log_error("Failed to register session: " + registered.error().message);
    } else {
      session = std::move(*registered);
    }
  }
  auto job = std::make_shared<CurrentJob>();
  job->session = std::move(session);
  job->job_id = std::move(job_id);
  job->output_path = std::move(output_path);
  job->create_output_directory = create_output_directory;
  slot.job = std::move(job);
  return util::ok_status();
}

void finish_job() {
  memory::NoTracking guard = memory::prevent_tracking();
  std::shared_ptr<CurrentJob> job;
  {
    JobSlot& slot = *JOB_SESSION;
    std::lock_guard<std::mutex> g(slot.lock);
    job = std::move(slot.job);
  }
  if (!job) return;
  if (job->sampler) job->sampler->stop_and_join();
  const auto* process = configuration::CONFIGURATION->process();
  if (process == nullptr || !process->generate_report) return;
  // The caller has already released the interpreter lock.
  state_thread::UPDATE_STATE->dump(std::move(job), nullptr, nullptr, nullptr);
}

namespace {
// Set once the hook is in the interpreter's exit list. Only read and written
// with the interpreter lock held.
bool SHUTDOWN_HOOK_REGISTERED = false;
}  // namespace

void register_shutdown_hook_for_process_mode() {
  py::Gil gil;
  std::string error;
  if (!py::run_snippet(SHUTDOWN_HOOK_SNIPPET, &error)) {
    panics::panic("Failed to register the process-mode shutdown hook: " + error);
  }
  SHUTDOWN_HOOK_REGISTERED = true;
}

void finish_running_job_at_exit() {
  if (SHUTDOWN_HOOK_REGISTERED) return;
  std::string error;
  if (!py::run_snippet(SHUTDOWN_HOOK_SNIPPET, &error)) {
    util::log_error("Failed to register the job's shutdown hook: " + error);
    return;
  }
  SHUTDOWN_HOOK_REGISTERED = true;
}

}  // namespace vantelo::job
