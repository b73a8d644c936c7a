/*
 * Keeps the host's two callbacks in process-wide atomics and routes the client's log records and
 * thread starts through them. Each call loads its pointer once and then uses that copy, so a
 * callback may be replaced while other threads are logging. Span builds its records as text and
 * sends them through the same log function.
 */
#include "lib/hooks.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace vantelo::storage_client {
namespace {
std::atomic<LogSink> SINK{nullptr};
std::atomic<ThreadStarter> THREAD_STARTER{nullptr};
}  // namespace

// Release stores pair with the acquire loads below: a thread that sees the
// pointer sees what the installer did before installing it.
void set_log_sink(LogSink sink) { SINK.store(sink, std::memory_order_release); }
void set_thread_starter(ThreadStarter starter) { THREAD_STARTER.store(starter, std::memory_order_release); }

void log(LogLevel level, std::string_view message) {
  if (LogSink sink = SINK.load(std::memory_order_acquire)) sink(level, message);
}

bool start_thread(const char* name, std::function<void()> body) {
  // The body is moved in one branch only; a starter that reports failure is final, with no second
  // try on a plain thread.
  if (ThreadStarter starter = THREAD_STARTER.load(std::memory_order_acquire)) return starter(name, std::move(body));
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

Span::Span(std::string_view name, std::initializer_list<Field> fields) : name_(name) {
  std::string text = name_ + "{";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) text += ", ";
    first = false;
    text.append(key).append("=").append(value);
  }
  text += "}: begin";
  log(LogLevel::Info, text);
}

Span::~Span() { log(LogLevel::Info, name_ + ": end"); }

void Span::fail(std::string_view error) const {
  std::string text = name_ + ": error=";
  text.append(error);
  log(LogLevel::Error, text);
}

std::string format_duration(std::chrono::milliseconds d) {
  // Whole seconds are shortened, and zero counts as whole: it gives "0s".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace vantelo::storage_client
