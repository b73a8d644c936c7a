#pragma once
// Which source the Python call stacks come from, for the readers that do not
// depend on the interpreter (the fingerprint of a sampled allocation and the
// sampler's tick): the frame hook's shadow stacks (thread_stack.h,
// thread_frames.h), or the frames source (frame_stacks.h), which the
// per-interpreter library installs here at initialisation.
#include <sys/types.h>

#include <optional>
#include <utility>
#include <vector>

#include "python/callstack_types.h"

namespace vantelo::python {

struct FramesSource {
  // The calling thread's stack; none when it has no Python frame.
  std::optional<Callstack> (*current_thread)();
  // Every Python thread's stack, by kernel thread id.
  std::vector<std::pair<pid_t, Callstack>> (*all_threads)();
};

// Installed once, at initialisation, before the fingerprint source and the
// sampler (which read it without a lock) are; a forked child inherits it.
void install_frames_source(const FramesSource& source) noexcept;
// Null with the hook.
const FramesSource* frames_source() noexcept;

}  // namespace vantelo::python
