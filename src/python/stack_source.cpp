#include "python/stack_source.h"

namespace vantelo::python {

namespace {
// Written once at initialisation, before any reader can run.
constinit FramesSource FRAMES_SOURCE{nullptr, nullptr};
constinit bool FRAMES_SOURCE_INSTALLED = false;
}  // namespace

void install_frames_source(const FramesSource& source) noexcept {
  FRAMES_SOURCE = source;
  FRAMES_SOURCE_INSTALLED = true;
}

const FramesSource* frames_source() noexcept { return FRAMES_SOURCE_INSTALLED ? &FRAMES_SOURCE : nullptr; }

}  // namespace vantelo::python
