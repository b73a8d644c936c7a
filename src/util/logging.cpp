#include "util/logging.h"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <new>

#include "util/descriptors.h"
#include "util/env.h"

namespace vantelo::util {

namespace {

// Never registered with the logging library's registry: its lock, like the
// sink's, could be held by a parent thread at the moment of a fork.
std::shared_ptr<spdlog::logger>& logger_slot() {
  static std::shared_ptr<spdlog::logger> logger;
  return logger;
}

// The program's standard error, whichever thread logs: the profiler's own
// threads have a descriptor table of their own, where descriptor 2 is not it.
class ProgramStderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    write_to_program_stream(2, std::string_view(formatted.data(), formatted.size()));
  }
  void flush_() override {}
};

std::shared_ptr<spdlog::logger> make_logger() {
  auto logger = std::make_shared<spdlog::logger>("vantelo", std::make_shared<ProgramStderrSink>());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ vantelo: %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::warn);
  logger->flush_on(spdlog::level::trace);
  if (auto filter = env_var("VANTELO_LOG")) {
    logger->set_level(spdlog::level::from_str(*filter));
  }
  return logger;
}

}  // namespace

void install_logger() { logger_slot() = make_logger(); }

void reinitialize_logger_after_fork() {
  if (!logger_slot()) return;
  // The old logger is abandoned, not released: releasing it could run its
  // destructor and take the sink's lock.
  ::new (static_cast<void*>(&logger_slot())) std::shared_ptr<spdlog::logger>(make_logger());
}

void log(LogLevel level, std::string_view message) {
  auto& logger = logger_slot();
  if (!logger) return;
  static constexpr spdlog::level::level_enum levels[] = {spdlog::level::trace, spdlog::level::debug,
                                                         spdlog::level::info, spdlog::level::warn, spdlog::level::err};
  logger->log(levels[static_cast<int>(level)], "{}", message);
}

}  // namespace vantelo::util
