#include "configuration/configuration.h"

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "util/env.h"
#include "vantelo/util/utf8.h"

namespace vantelo::configuration {

namespace fs = std::filesystem;
using util::Error;
using util::Result;

constinit util::SafeLazyWrapper<Configuration, load_or_exit> CONFIGURATION;

namespace {

// The socket path ("<dir>/memory.sock") must fit sockaddr_un::sun_path.
constexpr size_t MAX_SOCKET_PATH = sizeof(sockaddr_un{}.sun_path) - 1;

// The top-level process's IPC directory, removed when that process exits.
// Plain storage: read by an exit handler, after destructors may have run.
char OWNED_IPC_DIRECTORY[sizeof(sockaddr_un{}.sun_path)] = {};
pid_t OWNER_PID = 0;

void remove_ipc_directory() {
  // Forked children run the exit handlers they inherited; the directory is
  // not theirs.
  if (OWNER_PID != ::getpid() || OWNED_IPC_DIRECTORY[0] == '\0') return;
  const std::string socket = std::string(OWNED_IPC_DIRECTORY) + "/" + IPC_SOCKET_NAME;
  ::unlink(socket.c_str());
  ::rmdir(OWNED_IPC_DIRECTORY);
}

Result<OwnedTempDir> create_ipc_directory() {
  // $TMPDIR when the socket path fits below it, /tmp otherwise.
  std::string base = "/tmp";
  if (auto tmp = util::env_var("TMPDIR"); tmp && !tmp->empty()) {
    const size_t needed = tmp->size() + std::strlen("/vantelo-XXXXXX/") + std::strlen(IPC_SOCKET_NAME);
    if (needed <= MAX_SOCKET_PATH) base = *tmp;
  }
  std::string tmpl = base + "/vantelo-XXXXXX";
  // mkdtemp creates the directory with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Error::of(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
  }
  if (OWNER_PID == 0 && tmpl.size() < sizeof(OWNED_IPC_DIRECTORY)) {
    std::memcpy(OWNED_IPC_DIRECTORY, tmpl.c_str(), tmpl.size() + 1);
    OWNER_PID = ::getpid();
    std::atexit(remove_ipc_directory);
  }
  return OwnedTempDir{fs::path(tmpl)};
}

}  // namespace

Result<bool> check_output_directory(const fs::path& path) {
  const std::string shown = util::lossy_utf8(path.native());
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) return Error::of("Couldn't check if output directory " + shown + " exists");
  if (exists && !fs::is_directory(path, ec)) return Error::of("Output directory " + shown + " is a file");
  if (exists) {
    // A fresh file of our own: created exclusively (O_EXCL never follows a
    // symlink and never opens an existing file), so whatever the user keeps
    // in the directory, links included, is never opened, cut or removed.
    std::string probe = (path / ".vantelo-write-test-XXXXXX").native();
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) return Error::of("Output directory " + shown + " is not writable");
    ::close(fd);
    if (::unlink(probe.c_str()) != 0) return Error::of("Couldn't delete test file in output directory?!");
  } else {
    fs::create_directories(path, ec);
    if (ec) return Error::of("Could not create output directory " + shown);
    if (!fs::remove(path, ec) || ec) return Error::of("Couldn't clean up output directory");
  }
  return exists;
}

Result<std::chrono::milliseconds> parse_upload_timeout(const std::string& text) {
  const auto refuse = [&] {
    return Error::of("VANTELO_UPLOAD_TIMEOUT must be a number of seconds from 0 to 86400, not '" + text + "'");
  };
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return refuse();
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !(seconds >= 0 && seconds <= 86400)) return refuse();
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
}

Result<StackSource> parse_stack_source(const std::string& text) {
  if (text == "hook") return StackSource::Hook;
  if (text == "frames") return StackSource::Frames;
  return Error::of("VANTELO_STACKS must be 'hook' or 'frames', not '" + text + "'");
}

const char* stack_source_name(StackSource source) { return source == StackSource::Frames ? "frames" : "hook"; }

Result<Configuration> Configuration::load() {
  Configuration c;
  c.trace = util::env_var("VANTELO_TRACE") == "1";
  if (auto stacks = util::env_var("VANTELO_STACKS")) {
    auto parsed = parse_stack_source(*stacks);
    if (!parsed) return parsed.error();
    c.stacks = *parsed;
  }
  const std::string server_url = util::env_var("VANTELO_SERVER").value_or(DEFAULT_SERVER_URL);
  const bool generate_report = util::env_var("VANTELO_NO_REPORT") != "1";
  std::optional<std::string> job_id = util::env_var("VANTELO_JOB_ID");
  // Written only when it changes: a forked child loads its configuration
  // inside fork(), where the C library's environment lock may be held by a
  // thread of the parent that is gone.
  if (util::env_var("VANTELO_MODE") != "process") ::setenv("VANTELO_MODE", "process", 1);

  if (auto ipc = util::env_var("__VANTELO_IPC_DIRECTORY")) {
    ChildProcessMode child;
    child.ipc_directory = *ipc;
    c.mode = std::move(child);
    c.open_browser = false;
    return c;
  }

  auto dir = create_ipc_directory();
  if (!dir) return dir.error();
  ::setenv("__VANTELO_IPC_DIRECTORY", dir->path.c_str(), 1);

  ProcessMode p;
  p.generate_report = generate_report;
  p.job_id = std::move(job_id);
  p.server_url = server_url;
  if (auto timeout = util::env_var("VANTELO_UPLOAD_TIMEOUT")) {
    auto parsed = parse_upload_timeout(*timeout);
    if (!parsed) return parsed.error();
    p.upload_timeout = *parsed;
  }
  p.allow_insecure_server = util::env_var("VANTELO_ALLOW_INSECURE_SERVER") == "1";
  p.ipc_directory = std::move(*dir);
  if (auto out = util::env_var("VANTELO_OUTPUT_PATH")) p.output_path = fs::path(*out);
  c.open_browser = util::env_var("VANTELO_OPEN_BROWSER") == "yes";

  if (p.output_path) {
    if (auto st = check_output_directory(*p.output_path); !st) return st.error();
  }
  c.mode = std::move(p);
  return c;
}

std::optional<Credentials> Configuration::credentials() const {
  std::lock_guard<std::mutex> lock(credentials_lock_);
  if (!credentials_read_ && !is_child()) {
    auto key = util::env_var("VANTELO_ACCESS_KEY");
    auto secret = util::env_var("VANTELO_ACCESS_SECRET");
    if (key && secret) {
      credentials_ = Credentials{std::move(*key), std::move(*secret)};
      credentials_read_ = true;
    }
  }
  return credentials_;
}

Configuration load_or_exit() {
  auto r = Configuration::load();
  if (!r) {
    std::fprintf(stderr, "Vantelo configuration error, exiting!\n%s\n", r.error().outermost.c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    // No destructors and no interpreter finalisation: the process is in the
    // middle of a Python call.
    ::_exit(1);
  }
  return std::move(r.value());
}

void reinitialize_CONFIGURATION_static() { CONFIGURATION.reinitialize(); }

}  // namespace vantelo::configuration
