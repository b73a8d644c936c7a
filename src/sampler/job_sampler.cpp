/*
 * Connects the job code to the performance sampler: once installed, the factory gives a job a
 * TrackerJobSampler, whose PerformanceTracker starts sampling on construction. Call dump_profile
 * before memory_over_time, because the memory chart covers only the time slices that the last dump
 * recorded.
 */
#include "sampler/job_sampler.h"

#include "job/job.h"
#include "sampler/performance_tracker.h"

namespace vantelo::performance {

namespace {

class TrackerJobSampler final : public job::JobSampler {
 public:
  void stop_and_join() override {
    // Joining first would block, since the sampling loop normally ends only after stop.
    tracker_.stop();
    tracker_.join();
  }

  util::Result<std::vector<report::TimelineHTMLElement>> dump_profile(const report::AddFile& add_file,
                                                                      state_thread::TrackerState& state,
                                                                      bool keep) override {
    // On the state thread, which owns the registry; a clone shares its map.
    const state_thread::FunctionLocationsReader functions = state.tracker.functions().cheap_clone().to_reader();
    return tracker_.dump_profile(add_file, functions, state.callstack_cleanup, keep);
  }
  std::optional<report::MemoryOverTime> memory_over_time(state_thread::TrackerState& state) override {
    return tracker_.memory_over_time(state.tracker.get_peak_allocated_bytes(), state.peak_time);
  }

 private:
  PerformanceTracker tracker_;
};

std::unique_ptr<job::JobSampler> make_job_sampler() { return std::make_unique<TrackerJobSampler>(); }

}  // namespace

void install_job_sampler() {
  // The factory runs per job, whereas the periodic hook is one setting shared by all trackers.
  job::set_job_sampler_factory(make_job_sampler);
  set_periodic_hook(job::request_checkpoint);
}

}  // namespace vantelo::performance
