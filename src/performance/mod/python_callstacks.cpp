// Where the sampler gets the Python threads and their call stacks, and the
// children's samples. Kept in one file so that the sources can change without
// touching the sampler.
//
// Interim: the Python thread registry is not part of this library yet, so no
// thread has a Python stack; and there is no parent-side IPC yet, so there
// are no children to ask.
#include "performance/mod/process_sample.h"

namespace vantelo::performance {

std::vector<std::pair<ThreadId, Callstack>> registered_python_callstacks() { return {}; }

std::vector<ProcessPerformanceSample> children_performance_samples() { return {}; }

}  // namespace vantelo::performance
