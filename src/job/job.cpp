#include "job/job.h"

#include <Python.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>

#include "configuration/configuration.h"
#include "job/store_report.h"
#include "lib/initialization.h"
#include "lib/pyutil.h"
#include "memory/api/memory_flamegraph.h"
#include "memory/api/send_to_state_thread.h"
#include "memory/thread_state/thread_state.h"
#include "report_archive/src/combo_key.h"
#include "storage_client/src/lib/hooks.h"
#include "util/logging.h"

extern char** environ;

namespace vantelo::job {

constinit util::SafeLazyWrapper<JobSlot, make_job_slot> JOB_SESSION;
JobSlot make_job_slot() { return {}; }
void reinitialize_JOB_SESSION_static() { JOB_SESSION.reinitialize(); }

namespace {
std::atomic<JobSamplerFactory> SAMPLER_FACTORY{nullptr};
std::atomic<MemoryProfileWriter> MEMORY_WRITER{nullptr};

constexpr const char* REPORT_SUCCESS_SNIPPET =
    "\nfrom pathlib import Path\nfrom vantelo.api import _log_result\n"
    "if report_path is not None:\n    report_path = Path(report_path)\n"
    "_log_result(job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb)\n";
constexpr const char* LOG_ERROR_SNIPPET = "\nfrom vantelo.api import _LOGGER\n_LOGGER.error(message)\n";
constexpr const char* SHUTDOWN_HOOK_SNIPPET =
    "\nimport atexit\nfrom vantelo.api import _finish_job\natexit.register(_finish_job)\n";

PyObject* optional_str(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "replace");
}

// Runs a snippet with the given locals and no globals of its own.
bool run_with_locals(const char* source, PyObject* locals, std::string* error) {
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

// Hands a file: URL to the desktop's browser; failures are silent.
void open_in_browser(const std::filesystem::path& file) {
  const std::string url = "file://" + file.native();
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

void dump_handler(std::shared_ptr<CurrentJob> job, memory::api::TrackerState& state) {
  if (job) job->upload_report(state);
}

}  // namespace

void set_job_sampler_factory(JobSamplerFactory factory) { SAMPLER_FACTORY.store(factory); }
void set_memory_profile_writer(MemoryProfileWriter writer) { MEMORY_WRITER.store(writer); }
void install_job_hooks() {
  // The storage client's threads (registration, upload) are profiler
  // threads: nothing they allocate is the program's.
  storage_client::set_thread_start_hook([] { memory::NoTracking::forever(memory::prevent_tracking()); });
  storage_client::set_log_sink([](storage_client::LogLevel level, std::string_view message) {
    util::log(level == storage_client::LogLevel::Error ? util::LogLevel::Error : util::LogLevel::Info, message);
  });
  memory::api::set_dump_handler(dump_handler);
  memory::api::install_python_lookups();
  if (MEMORY_WRITER.load() == nullptr) MEMORY_WRITER.store(memory::api::write_peak_memory_files);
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

void CurrentJob::upload_report(memory::api::TrackerState& state) {
  state.tracker.check_if_new_peak();
  const uint64_t peak_memory_kb = state.tracker.get_peak_allocated_bytes() / 1024;
  // The job's figures as of now: the program has finished its work.
  report::JobFigures figures;
  figures.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - steady_start_time).count();
  const auto [user, system] = cpu_seconds();
  figures.cpu_user_seconds = std::max(0.0, user - user_cpu_at_start);
  figures.cpu_system_seconds = std::max(0.0, system - system_cpu_at_start);
  figures.peak_bytes = state.tracker.get_peak_allocated_bytes();
  if (state.peak_time) {
    figures.peak_at_seconds =
        std::max(0.0, std::chrono::duration<double>(*state.peak_time - steady_start_time).count());
  }
  figures.path_roots = memory::api::path_roots();
  const std::string report_job_id = job_id.value_or("unknown");
  auto writer = [&](report_archive::Archiver& archive) -> util::Status {
    report::AddFile add_file = [&archive](std::string_view path, std::string_view bytes) -> util::Status {
      auto st = archive.add_file(path, bytes);
      if (!st) return util::Error::of(st.error());
      return util::ok_status();
    };
    report::ReportInputs inputs;
    inputs.python_version = lib::python_version();
    inputs.write_memory_profiling = [&](const report::AddFile& add) -> util::Status {
      MemoryProfileWriter w = MEMORY_WRITER.load();
      if (w == nullptr) return util::Error::of("memory flamegraphs are not available in this build");
      return w(state, add);
    };
    inputs.dump_profile = [&](const report::AddFile& add) -> util::Result<std::vector<report::TimelineHTMLElement>> {
      if (!sampler) return std::vector<report::TimelineHTMLElement>{};
      return sampler->dump_profile(add, state);
    };
    inputs.memory_over_time = [&]() -> std::optional<report::MemoryOverTime> {
      if (!sampler) return std::nullopt;
      return sampler->memory_over_time(state);
    };
    inputs.figures = figures;
    return report::write_report(inputs, add_file, report_job_id, start_time);
  };
  std::optional<OutputDirectory> directory;
  if (output_path) directory = OutputDirectory{*output_path, create_output_directory};
  auto stored = store_and_upload_report(session ? &*session : nullptr, writer,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(UPLOAD_WAIT_LIMIT),
                                        directory, combo_key_);
  if (!stored) {
    log_error("Failed to generate or upload Vantelo report: " + stored.error().message);
    return;
  }
  // The upload failed but the local copy was still written: the user hears
  // about both.
  if (stored->upload_error) log_error("Failed to generate or upload Vantelo report: " + *stored->upload_error);
  report_success_to_user(stored->download_key, stored->decryption_key, peak_memory_kb, stored->report_directory);
}

void CurrentJob::report_success_to_user(const std::optional<std::string>& download_key,
                                        const std::optional<std::string>& decryption_key, uint64_t peak_memory_kb,
                                        const std::optional<std::filesystem::path>& report_path) {
  {
    py::Gil gil;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(start_time.time_since_epoch()).count();
    py::Ref locals(PyDict_New());
    std::string error;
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
    if (!ok) {
      error = py::fetch_exception_text();
    } else {
      run_with_locals(REPORT_SUCCESS_SNIPPET, locals.get(), &error);
    }
    if (!error.empty()) util::log_error("Error logging result: " + error);
  }
  if (!report_path) return;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::canonical(*report_path, ec);
  if (ec) return;
  const std::filesystem::path index = absolute / "index.html";
  if (std::filesystem::exists(index, ec) && configuration::CONFIGURATION->open_browser) open_in_browser(index);
}

void CurrentJob::log_error(const std::string& message) {
  py::Gil gil;
  std::string error;
  py::Ref locals(PyDict_New());
  py::Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!locals || !text || PyDict_SetItemString(locals.get(), "message", text.get()) != 0) {
    error = py::fetch_exception_text();
  } else {
    run_with_locals(LOG_ERROR_SNIPPET, locals.get(), &error);
  }
  if (!error.empty()) util::log_error("Error logging result: " + error);
}

util::Status start_job(std::optional<std::string> job_id, std::optional<std::filesystem::path> output_path) {
  memory::NoTracking guard = memory::prevent_tracking();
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
  memory::api::UPDATE_STATE->reset();
  std::optional<storage_client::JobSession> session;
  if (auto credentials = config.credentials()) {
    auto registered = storage_client::JobSession::register_session(
        config.process()->server_url, storage_client::Credentials{credentials->access_key, credentials->access_secret});
    if (auto* error = std::get_if<std::string>(&registered)) {
      util::log_error("Failed to register session: " + *error);
    } else {
      session = std::move(std::get<storage_client::JobSession>(registered));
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
  memory::api::UPDATE_STATE->dump(std::move(job), nullptr, nullptr, nullptr);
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
