#pragma once
// Gives every job its own performance sampler.
namespace vantelo::performance {

// Makes each job started from now on create a PerformanceTracker (its thread
// starts with the job), stop and join it when the job ends, and dump its
// runtime outputs into the job's report.
void install_job_sampler();

}  // namespace vantelo::performance
