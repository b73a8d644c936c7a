#include "lib/initialization.h"

#include <Python.h>

#include <cstdlib>
#include <functional>
#include <utility>

#include "configuration/configuration.h"
#include "exports/exported_symbols.h"
#include "fork/fork.h"
#include "ipc/child/child_client.h"
#include "ipc/child/exit_hook.h"
#include "ipc/parent/child_process_manager.h"
#include "job/job.h"
#include "libc_overrides/exec_overrides.h"
#include "memory/allocation/allocation.h"
#include "memory/thread_state/thread_state.h"
#include "memtrack/src/util/fatal.h"
#include "native_thread/native_thread.h"
#include "native_thread/profiler_files.h"
#include "panics/panics.h"
#include "python/eval_hook.h"
#include "python/fingerprint.h"
#include "python/runtime_check.h"
#include "python/thread_stack.h"
#include "python_api/pyutil.h"
#include "sampler/job_sampler.h"
#include "state_thread/send_to_state_thread.h"
#include "util/logging.h"

namespace vantelo::lib {

namespace {
void fail_panic(InitError* error, const std::string& message) {
  if (error != nullptr) *error = InitError{InitError::Panic, message};
}
void fail_runtime(InitError* error, const std::string& message) {
  if (error != nullptr) *error = InitError{InitError::Runtime, message};
}

// Where the state thread runs: a thread of the profiler's own, which the
// program's Python stacks never show.
void start_state_thread(const char* name, std::function<void()> body) {
  native_thread::ProfilerThread(name, [body = std::move(body)] {
    python::keep_thread_out_of_samples();
    body();
  });
}

// What the fork handlers run in a child that keeps profiling.
bool reinitialize_in_forked_child(std::string* message) {
  InitError error{};
  const bool ok = initialize(InitializationMode::ChildProcessPostFork, &error);
  if (!ok) *message = error.message;
  return ok;
}
}  // namespace

bool initialize(InitializationMode mode, InitError* error) {
  const bool post_fork = mode == InitializationMode::ChildProcessPostFork;
  try {
    // 1. The main thread was running before the library could mark it. A
    //    second call fails here: the thread is already tracked.
    memory::enable_tracking_on_thread_start();

    // 2. The next malloc in the search order must be the C library's.
    memory::startup_environment_check();

    // 3. Nothing below is ever sampled, on any way out of this call.
    memory::NoTracking guard = memory::prevent_tracking();

    // 4. A forked child inherits both from its parent.
    if (!post_fork) {
      util::install_logger();
      panics::install_panic_hook();
      // Internal failures of the tracking core are panics like any other.
      memtrack::set_fatal_hook([](const std::string& message) { panics::panic(message); });
    }

    // 5. Exits the process with status 1 on a configuration error.
    const configuration::Configuration& config = *configuration::CONFIGURATION;

    // 6.
    if (post_fork && !config.is_child()) {
      panics::panic("ChildProcessPostFork initialisation requires the configured role to be ChildProcess");
    }

    // 7. Programs started later with execve and the inherited environment run
    //    without this library, but keep the program's own preloads; the C
    //    library's environment only. In a forked child there is nothing left
    //    to remove.
    exec_children::remove_own_preload();
    if (::getenv("DYLD_INSERT_LIBRARIES") != nullptr) ::unsetenv("DYLD_INSERT_LIBRARIES");

    // 8. The thread every other profiler thread starts from, with the
    //    profiler's own descriptor table; then, before any thread of the
    //    profiler runs beside the program (a forked child inherits what the
    //    C library read), the C library's heap settings.
    native_thread::start_profiler_files();
    if (!post_fork) native_thread::read_c_library_heap_settings_now();

    // 9. From here on, commands sent by the hooks find a receiver.
    state_thread::UPDATE_STATE->start_thread(config, start_state_thread);

    // 10.
    if (auto msg = python::startup_environment_check()) {
      fail_runtime(error, *msg);
      return false;
    }

    // 11. A missing C library pthread_create shows now, not at the first
    //     thread the program creates.
    native_thread::startup_environment_check();
    // Every exported symbol is this library's own, and every C library
    // function it replaces is there to be called.
    exports::check_exported_symbols();
    // Threads with no Python frame are attributed to the library that
    // started them.
    python::set_native_thread_callstack_source(native_thread::get_current_thread_callstack);

    // 12.
    python::record_python_version();

    // 13. A forked child keeps the hook (or the frames source) and the
    //     code-object slot of the process it was forked from: its code
    //     objects already carry their ids, and the parent's state thread
    //     already knows those functions.
    if (!post_fork) {
      if (auto msg = python::install_custom_eval_function(
              config.stacks ? *config.stacks == configuration::StackSource::Frames : python::FRAMES_BY_DEFAULT)) {
        fail_runtime(error, *msg);
        return false;
      }
    }

    // 14. A forked child inherits the handlers and the exit hook. The exit
    //     hook is registered in top-level processes too, so that every child
    //     they fork inherits it.
    if (!post_fork) {
      fork::register_fork_handlers(reinitialize_in_forked_child);
      ipc::register_shutdown_hook();
    }

    // 15.
    if (const auto* child = config.child()) {
      ipc::run_child_event_loop(child->ipc_directory, state_thread::UPDATE_STATE->parent_commands_receiver(),
                                child->ipc_finished, [] { state_thread::UPDATE_STATE->stop_queueing(); });
      exec_children::prepare_for_python_children();
      return true;
    }
    performance::install_job_sampler();
    job::install_job_hooks();
    const auto* process = config.process();
    if (mode == InitializationMode::ParentProcessSingleJob) {
      job::register_shutdown_hook_for_process_mode();
      if (auto st = job::start_job(process->job_id, process->output_path); !st) {
        fail_runtime(error, st.error().message);
        return false;
      }
    }
    VANTELO_ASSERT(ipc::child_process_manager() == nullptr, "CHILD_PROCESS_MANAGER must be empty at initialisation");
    auto manager = ipc::ChildProcessManager::run_parent_event_loop(process->ipc_directory.path,
                                                                   state_thread::UPDATE_STATE->get_sender());
    VANTELO_ASSERT(ipc::set_child_process_manager(std::move(manager)),
                   "CHILD_PROCESS_MANAGER must be empty at initialisation");
    exec_children::prepare_for_python_children();
    return true;
  } catch (const panics::Panic& p) {
    fail_panic(error, p.what());
    return false;
  }
}

}  // namespace vantelo::lib
