#include "util/logging.h"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "util/env.h"

namespace vantelo::util {
namespace {
std::shared_ptr<spdlog::logger>& logger_slot() {
  static std::shared_ptr<spdlog::logger> logger;
  return logger;
}
}  // namespace

void install_logger() {
  auto logger = spdlog::stderr_logger_mt("vantelo");
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ vantelo: %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::warn);
  logger->flush_on(spdlog::level::trace);
  if (auto filter = env_var("VANTELO_LOG")) {
    logger->set_level(spdlog::level::from_str(*filter));
  }
  logger_slot() = std::move(logger);
}

void log(LogLevel level, std::string_view message) {
  auto& logger = logger_slot();
  if (!logger) return;
  static constexpr spdlog::level::level_enum levels[] = {spdlog::level::trace, spdlog::level::debug,
                                                         spdlog::level::info, spdlog::level::warn, spdlog::level::err};
  logger->log(levels[static_cast<int>(level)], "{}", message);
}

}  // namespace vantelo::util
