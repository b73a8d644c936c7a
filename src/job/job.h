#pragma once
// The job lifecycle: one job (from start_job to finish_job) is what one
// report describes. Jobs exist only in a top-level process.
//
// JOB_SESSION holds the running job. finish_job takes it out and hands it to
// the memory state thread, which writes the report (upload_report) while the
// caller waits without the interpreter lock.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "report/report_writer.h"
#include "state_thread/tracker_state.h"
#include "storage_client/src/lib/job_session.h"
#include "util/safe_lazy.h"
#include "vantelo/util/result.h"

namespace vantelo::job {

// The per-job runtime sampler, as the job sees it.
class JobSampler {
 public:
  virtual ~JobSampler() = default;
  // Stops sampling and waits for the sampler's thread to end.
  virtual void stop_and_join() = 0;
  // Writes the runtime outputs and returns the page's timeline list.
  // `keep`: while the sampler runs (a checkpoint), from copies of its data.
  virtual util::Result<std::vector<report::TimelineHTMLElement>> dump_profile(const report::AddFile& add_file,
                                                                              state_thread::TrackerState& state,
                                                                              bool keep) = 0;
  // After dump_profile: the tracked memory over the span the timelines
  // cover, with the peak placed on it; absent when the sampler keeps none.
  virtual std::optional<report::MemoryOverTime> memory_over_time(state_thread::TrackerState&) { return std::nullopt; }
};
using JobSamplerFactory = std::unique_ptr<JobSampler> (*)();
// Installed by the runtime profiler; without one a job has no runtime data.
void set_job_sampler_factory(JobSamplerFactory factory);

// Writes the three peak-memory files; installed by the memory flamegraph code.
using MemoryProfileWriter = util::Result<memtrack::LeftOutCallstacks> (*)(state_thread::TrackerState& state,
                                                                          const report::AddFile& add_file);
void set_memory_profile_writer(MemoryProfileWriter writer);

class CurrentJob {
 public:
  CurrentJob();
  CurrentJob(const CurrentJob&) = delete;
  CurrentJob& operator=(const CurrentJob&) = delete;
  ~CurrentJob();

  std::chrono::system_clock::time_point start_time;
  // For the report's wall and CPU time (this process and the children it
  // has waited for).
  std::chrono::steady_clock::time_point steady_start_time;
  double user_cpu_at_start = 0;
  double system_cpu_at_start = 0;
  std::optional<std::string> job_id;
  std::optional<std::filesystem::path> output_path;
  // The output directory did not exist at the start: the report creates it.
  bool create_output_directory = false;
  // Present when the storage service has credentials: registers in the
  // background while the job runs, uploads the archive at its end.
  std::optional<storage_client::JobSession> session;
  std::unique_ptr<JobSampler> sampler;

  const std::string& combo_key() const { return combo_key_; }
  // Never shows a field (in particular not the key).
  std::string debug_string() const { return "CurrentJob {}"; }

  // On the memory state thread, at the end of the job.
  void upload_report(state_thread::TrackerState& state);
  // On the memory state thread while the job runs: writes the report as it
  // would be now to the checkpoint file, when the peak has grown since the
  // last checkpoint (or its timelines are old) and the rate bound allows.
  void write_checkpoint(state_thread::TrackerState& state);
  void report_success_to_user(const std::optional<std::string>& download_key,
                              const std::optional<std::string>& decryption_key, uint64_t peak_memory_kb,
                              const std::optional<std::filesystem::path>& report_path,
                              const std::optional<std::string>& local_error = std::nullopt);
  static void log_error(const std::string& message);

 private:
  util::Status render_report(state_thread::TrackerState& state, const report::AddFile& add_file, bool keep);

  std::string combo_key_;
  // Touched only on the state thread.
  struct Checkpoints {
    std::optional<std::chrono::steady_clock::time_point> last;
    std::chrono::steady_clock::duration min_gap{};
    uint64_t peak_bytes = 0;
    bool failed = false;
  } checkpoints_;
};

// Checkpoints: a launcher that watches the program creates two empty files
// in its own private directory, PATH.0 and PATH.1, and names PATH in
// __VANTELO_CHECKPOINT. While a job runs, its report as it would be at that
// moment is written to them in turn as a plain tar with a trailer, and both
// are emptied once the job's own report has been written. A whole
// checkpoint left after the program ended is the report of a job that never
// finished. Sent by the sampler about every 0.2 s; costs nothing without
// the files.
void request_checkpoint();
inline constexpr char CHECKPOINT_TRAILER_MAGIC[17] = "VANTELO-CKPT-V1\n";
// Members of the checkpoint's tar that are not report files.
inline constexpr const char* CHECKPOINT_INFO_PATH = "vantelo-checkpoint/info";
inline constexpr const char* CHECKPOINT_OUTPUT_PATH = "vantelo-checkpoint/output";

struct JobSlot {
  std::mutex lock;
  std::shared_ptr<CurrentJob> job;  // guarded by lock
};
JobSlot make_job_slot();
extern constinit util::SafeLazyWrapper<JobSlot, make_job_slot> JOB_SESSION;
void reinitialize_JOB_SESSION_static();

// Both take a NoTracking guard for their whole duration.
//
// start_job checks the output directory as the configuration does (the
// configured one in single-job mode, the caller's in multiple-job mode), so
// that a job whose report could not be written fails at its start, with the
// check's message, rather than at its end.
util::Status start_job(std::optional<std::string> job_id, std::optional<std::filesystem::path> output_path);
// Call without the interpreter lock.
void finish_job();

// Single-job mode: registers the companion package's _finish_job with
// atexit. Requires the interpreter lock.
void register_shutdown_hook_for_process_mode();

// Multiple-job mode: a job still running when the interpreter exits is
// finished and reported as in single-job mode, by the same exit hook,
// registered at the first job's start (once per process; nothing more if
// single-job initialisation registered it already). Requires the interpreter
// lock. A failure to register is logged; the job runs anyway.
void finish_running_job_at_exit();

// Installs the state thread's dump handler.
void install_job_hooks();

}  // namespace vantelo::job
