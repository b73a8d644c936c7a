/*
 * Computes growing, randomised waits for a retry loop and ends them when the time budget, counted
 * from construction, would be exceeded.
 */
#include "lib/backoff.h"

#include <algorithm>
#include <random>

namespace vantelo::storage_client {

Backoff::Backoff(BackoffSettings settings, std::function<double()> unit_random, std::function<Clock::time_point()> now)
    : settings_(settings),
      unit_random_(std::move(unit_random)),
      now_(std::move(now)),
      current_ms_(static_cast<double>(settings.initial.count())) {
  if (!unit_random_) {
    unit_random_ = [rng = std::minstd_rand(std::random_device{}())]() mutable {
      return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    };
  }
  if (!now_) now_ = [] { return Clock::now(); };
  start_ = now_();
}

std::optional<std::chrono::milliseconds> Backoff::next() {
  const double delta = settings_.randomization * current_ms_;
  const double low = current_ms_ - delta;
  // With the default settings the first interval is 50: delta is 12.5, so the sum lies in [37.5,
  // 63.5) and is cut to 37 to 63 ms. The + 1 makes up for the truncation at the upper end.
  const auto wait = std::chrono::milliseconds(static_cast<long long>(low + unit_random_() * (2 * delta + 1)));
  current_ms_ = std::min(current_ms_ * settings_.multiplier, static_cast<double>(settings_.max_interval.count()));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start_);
  if (elapsed + wait > settings_.max_elapsed) return std::nullopt;
  return wait;
}

}  // namespace vantelo::storage_client
