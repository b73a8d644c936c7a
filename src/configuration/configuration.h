#pragma once
// Settings from the environment, read once per process into one immutable
// Configuration held by CONFIGURATION. Loading also decides the role of the
// process (top-level or child of a profiled process), prepares the IPC
// directory for children and validates the output directory; a bad setting
// ends the process with status 1.
//
// Environment variables (read unless marked):
//   VANTELO_TRACE            exactly "1": the state thread prints every command
//   VANTELO_SERVER           storage service API base URL
//   VANTELO_NO_REPORT        exactly "1": no report at the end of a job
//   VANTELO_JOB_ID           job id of the single job
//   VANTELO_MODE             written: "process"
//   __VANTELO_IPC_DIRECTORY  present: child of a profiled process; absent:
//                            written with this process's new IPC directory
//   VANTELO_OUTPUT_PATH      report directory (top-level only)
//   VANTELO_OPEN_BROWSER     exactly "yes": open the report (top-level only)
//   VANTELO_ACCESS_KEY, VANTELO_ACCESS_SECRET  storage credentials, read on
//                            first request (top-level only)
//   VANTELO_UPLOAD_TIMEOUT   seconds the end of a job waits for the upload
//                            (default 600; top-level only)
//   VANTELO_ALLOW_INSECURE_SERVER  exactly "1": credentials may go to a
//                            plain-HTTP server other than this machine
//   VANTELO_STACKS           "hook" or "frames": where Python call stacks
//                            come from (see StackSource; unset, the
//                            interpreter's default); exec'd Python children
//                            are given the parent's value
// All writes go to the C library's environment, never to Python's os.environ.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "util/safe_lazy.h"
#include "vantelo/util/result.h"

namespace vantelo::configuration {

// The service's root: the request paths carry the API version themselves
// ("/v1/jobs/..."), so the base must not end in one.
inline constexpr const char* DEFAULT_SERVER_URL = "https://api.vantelo.dev";
inline constexpr const char* IPC_SOCKET_NAME = "memory.sock";
inline constexpr std::chrono::milliseconds DEFAULT_UPLOAD_TIMEOUT{600'000};

// VANTELO_UPLOAD_TIMEOUT's value: seconds, a non-negative decimal number
// ("5", "0.5"), at most a day.
util::Result<std::chrono::milliseconds> parse_upload_timeout(const std::string& text);

// A directory that this process created and owns. It lives as long as the
// process: an exit handler of the creating process removes it (with the
// socket in it) when that process exits normally; its forked children,
// which inherit the handler, leave it alone.
struct OwnedTempDir {
  std::filesystem::path path;
};

struct ProcessMode {
  bool generate_report = true;
  std::optional<std::filesystem::path> output_path;
  std::optional<std::string> job_id;
  std::string server_url;
  // How long the end of a job waits for its upload before keeping the
  // local copy only. The whole end of a job is bounded by this plus the
  // report's own writing.
  std::chrono::milliseconds upload_timeout = DEFAULT_UPLOAD_TIMEOUT;
  // Credentials may be sent to a plain-HTTP server that is not this machine.
  bool allow_insecure_server = false;
  OwnedTempDir ipc_directory;
};

struct ChildProcessMode {
  std::filesystem::path ipc_directory;
  std::shared_ptr<std::atomic<bool>> ipc_finished = std::make_shared<std::atomic<bool>>(false);
};

// Where the Python call stacks come from. Hook: the frame evaluation hook
// keeps a shadow stack per thread (every version). Frames: no hook; the
// interpreter's own frames are read when a stack is needed (3.11 on, where
// the hook makes the interpreter stop inlining Python-to-Python calls, and
// on 3.12 on changes what sys.settrace and sys.monitoring report).
enum class StackSource : uint8_t { Hook, Frames };

// VANTELO_STACKS's value. Whether the running interpreter offers it is
// checked at initialisation (python/eval_hook.h).
util::Result<StackSource> parse_stack_source(const std::string& text);
const char* stack_source_name(StackSource source);

struct Credentials {
  std::string access_key;
  std::string access_secret;
};

class Configuration {
 public:
  std::variant<ProcessMode, ChildProcessMode> mode;
  bool trace = false;
  bool open_browser = false;
  // Unset: the default of the running interpreter (python/eval_hook.h).
  std::optional<StackSource> stacks;

  bool is_child() const { return mode.index() == 1; }
  const ProcessMode* process() const { return std::get_if<ProcessMode>(&mode); }
  const ChildProcessMode* child() const { return std::get_if<ChildProcessMode>(&mode); }

  // Reads the credentials on first request (top-level only); a failed read
  // leaves the slot unread so the next request tries again.
  std::optional<Credentials> credentials() const;

  static util::Result<Configuration> load();

  Configuration() = default;
  Configuration(Configuration&& o) noexcept
      : mode(std::move(o.mode)), trace(o.trace), open_browser(o.open_browser), stacks(o.stacks) {}

 private:
  mutable std::mutex credentials_lock_;
  mutable bool credentials_read_ = false;           // guarded by credentials_lock_
  mutable std::optional<Credentials> credentials_;  // guarded by credentials_lock_
};

// Loads the configuration or ends the process with the configuration error.
Configuration load_or_exit();

// The process's configuration, loaded on first access.
extern constinit util::SafeLazyWrapper<Configuration, load_or_exit> CONFIGURATION;

// In a forked child only: forget the parent's configuration without running
// its clean-up; the next access loads afresh (and finds the child role).
void reinitialize_CONFIGURATION_static();

// The output directory checks: an existing directory must take a new file
// (probed with a uniquely named file of our own, created exclusively and
// removed again; nothing of the user's is touched), a missing one must be
// creatable (it is created with its parents and the last component removed
// again). Returns whether the directory existed: one that did not is created
// only when the report is written (see store_and_upload_report).
util::Result<bool> check_output_directory(const std::filesystem::path& path);

}  // namespace vantelo::configuration
