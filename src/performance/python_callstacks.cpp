// Where the sampler gets the Python threads and their call stacks. Kept in
// one file so that the sources can change without touching the sampler.
#include "performance/process_sample.h"
#include "python/stack_source.h"
#include "python/thread_frames.h"

namespace vantelo::performance {

std::vector<std::pair<ThreadId, Callstack>> registered_python_callstacks() {
  const python::FramesSource* frames = python::frames_source();
  auto stacks = frames != nullptr ? frames->all_threads() : python::ALL_THREAD_FRAMES->get_callstacks();
  std::vector<std::pair<ThreadId, Callstack>> out;
  out.reserve(stacks.size());
  for (auto& [tid, stack] : stacks) out.emplace_back(static_cast<ThreadId>(tid), std::move(stack));
  return out;
}

}  // namespace vantelo::performance
