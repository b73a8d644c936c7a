#pragma once
// The process-wide logger: standard error, microsecond UTC timestamps,
// warning level by default. VANTELO_LOG overrides the level
// ("trace", "debug", "info", "warn", "error", "critical", "off").
//
// Logging may allocate: call it only inside a NoTracking guard or on a
// profiler thread, never below malloc.
#include <string_view>

namespace vantelo::util {

void install_logger();
// In a forked child only: a fresh logger; the inherited one is abandoned.
void reinitialize_logger_after_fork();

enum class LogLevel { Trace, Debug, Info, Warn, Error };
void log(LogLevel level, std::string_view message);
inline void log_error(std::string_view m) { log(LogLevel::Error, m); }
inline void log_warn(std::string_view m) { log(LogLevel::Warn, m); }
inline void log_info(std::string_view m) { log(LogLevel::Info, m); }
inline void log_debug(std::string_view m) { log(LogLevel::Debug, m); }

}  // namespace vantelo::util
