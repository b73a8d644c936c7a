#pragma once
// What the storage client needs from its host, installed once at start-up:
// a log sink and the way to start its threads.
//
// The client is independent of the interpreter and of the profiler's
// logger; the preloaded library installs a sink that forwards to its logger
// and a thread starter that runs the registration and upload threads as its
// own threads (signals blocked, allocation tracking off for good, never
// shown among the program's threads). Without a sink, records are dropped;
// without a starter, threads are plain detached std::threads.
//
// The access secret is never part of any record: no field carries it and no
// error text can contain it (it reaches libcurl only as the password option,
// never inside a URL).
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vantelo::storage_client {

enum class LogLevel { Info, Error };
using LogSink = void (*)(LogLevel level, std::string_view message);
// Starts `body` on a new detached thread named `name`; false if it could not.
using ThreadStarter = bool (*)(const char* name, std::function<void()> body);

// Both may be called at any time from any thread; a thread sees the values
// set before it started.
void set_log_sink(LogSink sink);
void set_thread_starter(ThreadStarter starter);

void log(LogLevel level, std::string_view message);
// Through the installed starter; false if no thread could be started.
bool start_thread(const char* name, std::function<void()> body);

// A structured span at informational level: "<name>{k=v, ...}: begin" when
// made and "<name>: end" when it goes out of scope. fail(error) also writes
// the error-level event "<name>: error=<error>".
class Span {
 public:
  using Field = std::pair<std::string_view, std::string>;
  Span(std::string_view name, std::initializer_list<Field> fields = {});
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();
  void fail(std::string_view error) const;

 private:
  std::string name_;
};

// Renders a duration for a span field, e.g. "600s" or "1500ms".
std::string format_duration(std::chrono::milliseconds d);

}  // namespace vantelo::storage_client
