#include "libc_overrides/exec_overrides.h"

#include <alloca.h>
#include <dlfcn.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "configuration/configuration.h"
#include "exports/exported_symbols.h"
#include "panics/panics.h"
#include "util/env.h"

extern char** environ;

namespace vantelo::exec_children {

namespace {

using ExecveFn = int (*)(const char*, char* const[], char* const[]);
using ExecvpeFn = int (*)(const char*, char* const[], char* const[]);
using SpawnFn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                        char* const[]);

template <class F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Looked up when the library is loaded: dlsym may allocate, which a vfork
// child must not do.
struct RealCalls {
  ExecveFn execve = nullptr;
  ExecvpeFn execvpe = nullptr;
  SpawnFn posix_spawn = nullptr;
  SpawnFn posix_spawnp = nullptr;
};
constinit RealCalls REAL_CALLS;

__attribute__((constructor)) void resolve_real_calls() {
  REAL_CALLS.execve = next_symbol<ExecveFn>("execve");
  REAL_CALLS.execvpe = next_symbol<ExecvpeFn>("execvpe");
  REAL_CALLS.posix_spawn = next_symbol<SpawnFn>("posix_spawn");
  REAL_CALLS.posix_spawnp = next_symbol<SpawnFn>("posix_spawnp");
}

const RealCalls& real() {
  if (REAL_CALLS.execve == nullptr) [[unlikely]]
    resolve_real_calls();
  return REAL_CALLS;
}

// What a Python child's environment gains; immutable once published.
struct ChildEnvironment {
  dev_t interpreter_dev = 0;
  ino_t interpreter_ino = 0;
  std::string library;         // the preloaded library's file
  std::string site_directory;  // holds the child's sitecustomize
  std::string package_root;    // where the vantelo package lives
  std::string ipc_entry;       // "__VANTELO_IPC_DIRECTORY=..."
  std::string library_entry;   // "__VANTELO_LOADED_LIBRARY=..."
  std::string site_entry;      // "__VANTELO_CHILD_SITE=..."
  std::string stacks_entry;    // "VANTELO_STACKS=...": children read stacks as we do
};
std::atomic<const ChildEnvironment*> CHILD_ENVIRONMENT{nullptr};
// Profiling is off in this process only because it is a fork child on its
// way to exec.
std::atomic<bool> UNPROFILED_FORK_CHILD{false};

// Variables this code writes; the program's own values of them are replaced
// (LD_PRELOAD and PYTHONPATH are extended instead).
constexpr const char* OWN_VARIABLES[] = {
    "__VANTELO_IPC_DIRECTORY=",   "__VANTELO_LOADED_LIBRARY=",  "__VANTELO_CHILD_SITE=",
    "__VANTELO_ORIG_PYTHONPATH=", "__VANTELO_ORIG_LD_PRELOAD=", "VANTELO_STACKS="};

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

const char* find_variable(char* const* env, const char* name_eq) {
  for (; env != nullptr && *env != nullptr; ++env) {
    if (starts_with(*env, name_eq)) return *env + std::strlen(name_eq);
  }
  return nullptr;
}

// The file a path-searching exec would run: `file` itself when it names a
// path; otherwise the first executable match along PATH (resolved into
// `buffer`). Null when there is none.
const char* resolve(const char* file, bool search_path, char* buffer, size_t size) {
  if (!search_path || std::strchr(file, '/') != nullptr) return file;
  const char* path = find_variable(environ, "PATH=");
  if (path == nullptr) path = "/bin:/usr/bin";
  const size_t file_len = std::strlen(file);
  for (const char* dir = path;;) {
    const char* end = std::strchr(dir, ':');
    const size_t dir_len = end != nullptr ? static_cast<size_t>(end - dir) : std::strlen(dir);
    if (dir_len + 1 + file_len + 1 <= size) {
      size_t n = 0;
      if (dir_len == 0) {
        buffer[n++] = '.';
      } else {
        std::memcpy(buffer, dir, dir_len);
        n = dir_len;
      }
      buffer[n++] = '/';
      std::memcpy(buffer + n, file, file_len + 1);
      if (::access(buffer, X_OK) == 0) return buffer;
    }
    if (end == nullptr) return nullptr;
    dir = end + 1;
  }
}

bool is_our_interpreter(const ChildEnvironment& e, const char* file, bool search_path) {
  char buffer[PATH_MAX];
  const char* path = resolve(file, search_path, buffer, sizeof(buffer));
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) return false;
  return st.st_dev == e.interpreter_dev && st.st_ino == e.interpreter_ino;
}

// Bump allocation in a buffer on the caller's stack.
class StackArena {
 public:
  StackArena(char* buffer, size_t size) : buffer_(buffer), size_(size) {}
  // The concatenation of `parts` (null parts are skipped), or null when the
  // buffer is full.
  char* join(std::initializer_list<const char*> parts) {
    size_t length = 1;
    for (const char* p : parts) length += p != nullptr ? std::strlen(p) : 0;
    if (length > size_ - used_) return nullptr;
    char* out = buffer_ + used_;
    char* at = out;
    for (const char* p : parts) {
      if (p == nullptr) continue;
      const size_t n = std::strlen(p);
      std::memcpy(at, p, n);
      at += n;
    }
    *at = '\0';
    last_ = out;
    used_ += length;
    return out;
  }

  // Appends `separator` (unless null) and `text` to the string returned by
  // the last join; false when the buffer is full.
  bool extend_last(const char* separator, const char* text) {
    if (last_ == nullptr) return false;
    const size_t sep = separator != nullptr ? std::strlen(separator) : 0;
    const size_t n = std::strlen(text);
    if (sep + n > size_ - used_) return false;
    char* end = buffer_ + used_ - 1;  // the terminating NUL of the last string
    std::memcpy(end, separator != nullptr ? separator : "", sep);
    std::memcpy(end + sep, text, n);
    end[sep + n] = '\0';
    used_ += sep + n;
    return true;
  }

 private:
  char* buffer_;
  size_t size_;
  size_t used_ = 0;
  char* last_ = nullptr;
};

// The entries of a preload list (separated by spaces or colons) other than
// `library`, joined by spaces; null when `list` is.
char* without_library(const char* list, const char* library, StackArena& arena) {
  if (list == nullptr) return nullptr;
  char* out = arena.join({""});
  if (out == nullptr) return nullptr;
  const size_t library_len = std::strlen(library);
  for (const char* at = list; *at != '\0';) {
    const size_t len = std::strcspn(at, " :");
    if (len > 0 && !(len == library_len && std::strncmp(at, library, len) == 0)) {
      // Extends `out`, the arena's last string, in place.
      char word[PATH_MAX];
      if (len >= sizeof(word)) return nullptr;
      std::memcpy(word, at, len);
      word[len] = '\0';
      if (!arena.extend_last(*out != '\0' ? " " : nullptr, word)) return nullptr;
    }
    at += len;
    if (*at != '\0') ++at;
  }
  return out;
}

size_t count_entries(char* const* env) {
  size_t n = 0;
  for (; env != nullptr && env[n] != nullptr; ++n) {
  }
  return n;
}

// Room for the entries of `env` plus ours.
constexpr size_t EXTRA_ENTRIES = 10;

// Fills `out` (room for count_entries(env) + EXTRA_ENTRIES pointers) with the
// environment of a Python child: the given variables minus ours, then ours.
// False when the arena is too small (the child then starts unprofiled).
bool child_environment(const ChildEnvironment& e, char* const* env, char** out, StackArena& arena) {
  size_t n = 0;
  for (char* const* p = env; p != nullptr && *p != nullptr; ++p) {
    bool ours = starts_with(*p, "LD_PRELOAD=") || starts_with(*p, "PYTHONPATH=");
    for (const char* v : OWN_VARIABLES) ours = ours || starts_with(*p, v);
    if (!ours) out[n++] = *p;
  }
  const char* preload = find_variable(env, "LD_PRELOAD=");
  const char* python_path = find_variable(env, "PYTHONPATH=");
  const char* saved_path = find_variable(env, "__VANTELO_ORIG_PYTHONPATH=");
  const char* ipc = find_variable(env, "__VANTELO_IPC_DIRECTORY=");
  // The program's own preload, for the child's start-up hook to give back to
  // the program; the library itself goes first.
  const char* own_preload = without_library(preload, e.library.c_str(), arena);
  const bool has_own = own_preload != nullptr && *own_preload != '\0';
  out[n++] = arena.join({"LD_PRELOAD=", e.library.c_str(), has_own ? " " : nullptr, own_preload});
  // "1:<value>" or "0:" (unset, or nothing but the library).
  out[n++] = arena.join({"__VANTELO_ORIG_LD_PRELOAD=", has_own ? "1:" : "0:", own_preload});
  if (preload != nullptr && own_preload == nullptr) return false;
  if (saved_path != nullptr && python_path != nullptr && starts_with(python_path, e.site_directory.c_str())) {
    // Prepared by an ancestor already: both stay as they are.
    out[n++] = arena.join({"PYTHONPATH=", python_path});
    out[n++] = arena.join({"__VANTELO_ORIG_PYTHONPATH=", saved_path});
  } else {
    const bool has_path = python_path != nullptr && *python_path != '\0';
    out[n++] = arena.join(
        {"PYTHONPATH=", e.site_directory.c_str(), ":", e.package_root.c_str(), has_path ? ":" : nullptr, python_path});
    // "1:<value>" or "0:" (unset), for the child's start-up hook to restore.
    out[n++] = arena.join({"__VANTELO_ORIG_PYTHONPATH=", python_path != nullptr ? "1:" : "0:", python_path});
  }
  out[n++] = ipc != nullptr ? arena.join({"__VANTELO_IPC_DIRECTORY=", ipc}) : const_cast<char*>(e.ipc_entry.c_str());
  out[n++] = const_cast<char*>(e.library_entry.c_str());
  out[n++] = const_cast<char*>(e.site_entry.c_str());
  if (!e.stacks_entry.empty()) out[n++] = const_cast<char*>(e.stacks_entry.c_str());
  out[n] = nullptr;
  for (size_t i = 0; i < n; ++i) {
    if (out[i] == nullptr) return false;
  }
  return true;
}

}  // namespace

void prepare_for_python_children() {
  if (util::env_var("VANTELO_FOLLOW_EXEC") == "0") return;
  const auto site = util::env_var("__VANTELO_CHILD_SITE");
  if (!site || site->empty()) return;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&prepare_for_python_children), &info) == 0 || info.dli_fname == nullptr) return;
  struct stat st;
  if (::stat("/proc/self/exe", &st) != 0) return;
  const configuration::Configuration& config = *configuration::CONFIGURATION;
  std::string ipc_directory;
  if (const auto* child = config.child()) ipc_directory = child->ipc_directory.native();
  if (const auto* process = config.process()) ipc_directory = process->ipc_directory.path.native();
  auto* e = new ChildEnvironment();
  e->interpreter_dev = st.st_dev;
  e->interpreter_ino = st.st_ino;
  e->library = info.dli_fname;
  e->site_directory = *site;
  e->package_root = std::filesystem::path(*site).parent_path().parent_path().native();
  e->ipc_entry = "__VANTELO_IPC_DIRECTORY=" + ipc_directory;
  e->library_entry = "__VANTELO_LOADED_LIBRARY=" + e->library;
  e->site_entry = "__VANTELO_CHILD_SITE=" + e->site_directory;
  // Unset, it stays unset: a child of the same interpreter has the same
  // default.
  if (config.stacks)
    e->stacks_entry = std::string("VANTELO_STACKS=") + configuration::stack_source_name(*config.stacks);
  const ChildEnvironment* expected = nullptr;
  // Published once; never freed (a forked child keeps using it).
  if (!CHILD_ENVIRONMENT.compare_exchange_strong(expected, e, std::memory_order_release)) delete e;
}

namespace {

// The environment to start `file` with, or null to leave the call alone.
const ChildEnvironment* follow(const char* file, char* const* env, bool search_path) {
  const ChildEnvironment* e = CHILD_ENVIRONMENT.load(std::memory_order_acquire);  // pairs with the publication
  if (e == nullptr || file == nullptr) return nullptr;
  if (panics::PROFILING_BROKEN.is_broken() && !UNPROFILED_FORK_CHILD.load(std::memory_order_relaxed)) return nullptr;
  // The launcher re-executing itself sets up its own process.
  if (find_variable(env, "__VANTELO_BOOTSTRAP=") != nullptr) return nullptr;
  if (!is_our_interpreter(*e, file, search_path)) return nullptr;
  return e;
}

}  // namespace

void remove_own_preload() {
  const char* preload = ::getenv("LD_PRELOAD");
  if (preload == nullptr) return;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&remove_own_preload), &info) == 0 || info.dli_fname == nullptr) {
    ::unsetenv("LD_PRELOAD");
    return;
  }
  char storage[8192];
  StackArena arena(storage, sizeof(storage));
  const char* rest = without_library(preload, info.dli_fname, arena);
  if (rest == nullptr || *rest == '\0') {
    ::unsetenv("LD_PRELOAD");
  } else {
    ::setenv("LD_PRELOAD", rest, 1);
  }
}

void keep_following_in_unprofiled_fork_child() noexcept {
  if (!panics::PROFILING_BROKEN.is_broken()) UNPROFILED_FORK_CHILD.store(true, std::memory_order_relaxed);
}

}  // namespace vantelo::exec_children

using namespace vantelo::exec_children;

// Runs `call` with `env` set to the Python child's environment, built in
// this frame's stack (the exec may run in a vfork child, which must not
// allocate); falls through when the environment does not fit.
#define VANTELO_WITH_CHILD_ENVIRONMENT(e, envp, env, call)                                           \
  do {                                                                                               \
    char arena_storage_[32768];                                                                      \
    StackArena arena_(arena_storage_, sizeof(arena_storage_));                                       \
    char** env = static_cast<char**>(alloca((count_entries(envp) + EXTRA_ENTRIES) * sizeof(char*))); \
    if (child_environment(e, envp, env, arena_)) call;                                               \
  } while (0)

VANTELO_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
  if (const ChildEnvironment* e = follow(path, envp, false)) {
    VANTELO_WITH_CHILD_ENVIRONMENT(*e, envp, env, return real().execve(path, argv, env));
  }
  return real().execve(path, argv, envp);
}

VANTELO_EXPORT int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }

VANTELO_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) {
  if (const ChildEnvironment* e = follow(file, envp, true)) {
    VANTELO_WITH_CHILD_ENVIRONMENT(*e, envp, env, return real().execvpe(file, argv, env));
  }
  return real().execvpe(file, argv, envp);
}

VANTELO_EXPORT int execvp(const char* file, char* const argv[]) { return execvpe(file, argv, environ); }

VANTELO_EXPORT int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                               const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  if (const ChildEnvironment* e = follow(path, envp, false)) {
    VANTELO_WITH_CHILD_ENVIRONMENT(*e, envp, env, return real().posix_spawn(pid, path, actions, attr, argv, env));
  }
  return real().posix_spawn(pid, path, actions, attr, argv, envp);
}

VANTELO_EXPORT int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  if (const ChildEnvironment* e = follow(file, envp, true)) {
    VANTELO_WITH_CHILD_ENVIRONMENT(*e, envp, env, return real().posix_spawnp(pid, file, actions, attr, argv, env));
  }
  return real().posix_spawnp(pid, file, actions, attr, argv, envp);
}
