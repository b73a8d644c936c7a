/*
 * Seeds a timeline generator from std::random_device and turns a standard exception raised on the
 * way into a panic.
 */
#include "performance/timeline/samples.h"

#include <exception>
#include <random>

namespace vantelo::performance {

TimelineRng seeded_timeline_rng() {
  try {
    pcg_extras::seed_seq_from<std::random_device> entropy;
    return TimelineRng(entropy);
  } catch (const std::exception& e) {
    panics::panic(std::string("cannot seed the timeline generator: ") + e.what());
  }
}

}  // namespace vantelo::performance
