#pragma once
// Exponential back-off with jitter, for the registration retries.
//
// Intervals start at `initial` and are multiplied by `multiplier` after each
// use, up to `max_interval`; each one handed out is randomised uniformly
// within +/- `randomization` of the current interval. No interval is handed
// out once waiting it would end more than `max_elapsed` after the back-off
// was created. Not thread-safe: one back-off per retry loop.
#include <chrono>
#include <functional>
#include <optional>

namespace vantelo::storage_client {

struct BackoffSettings {
  std::chrono::milliseconds initial{50};
  double multiplier = 2.0;
  std::chrono::milliseconds max_interval{500};
  double randomization = 0.25;
  std::chrono::milliseconds max_elapsed{15 * 60 * 1000};
};

class Backoff {
 public:
  using Clock = std::chrono::steady_clock;
  // `unit_random` returns values in [0, 1); `now` reads the clock. Both are
  // replaceable for tests; the defaults are a seeded generator and Clock.
  explicit Backoff(BackoffSettings settings = {}, std::function<double()> unit_random = {},
                   std::function<Clock::time_point()> now = {});

  // The next wait, or none when retrying should stop.
  std::optional<std::chrono::milliseconds> next();

 private:
  BackoffSettings settings_;
  std::function<double()> unit_random_;
  std::function<Clock::time_point()> now_;
  Clock::time_point start_;
  double current_ms_;
};

}  // namespace vantelo::storage_client
