// Failpoints read their variables once per process, so each case runs in a
// child process (a death test) with its own environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "memory/thread_state/thread_state.h"
#include "panics/panics.h"

namespace vantelo::panics {
namespace {

// Exit status: 3 if the failpoint fired, 0 if not; 4 if profiling is broken.
[[noreturn]] void probe(const char* failpoint_env, const char* preinit_env, bool hook_installed, const char* place) {
  if (failpoint_env) setenv("VANTELO_FAILPOINT", failpoint_env, 1);
  if (preinit_env) setenv("VANTELO_FAILPOINT_PREINIT", preinit_env, 1);
  if (hook_installed) install_panic_hook();
  int status = 0;
  try {
    failpoint(place);
  } catch (const Panic& p) {
    status = std::string(p.what()) == std::string("Failpoint injected: ") + place ? 3 : 5;
  }
  if (status == 3 && PROFILING_BROKEN.is_broken()) status = 4;
  std::_Exit(status);
}

TEST(Failpoints, ArmingRules) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* failpoint;
    const char* preinit;
    bool hook;
    int expected;
  } cases[] = {
      {"armed, hook installed: fires and marks broken", "api_try_send", nullptr, true, 4},
      {"armed, before the hook: nothing", "api_try_send", nullptr, false, 0},
      {"armed before the hook disables preinit too", "other", "api_try_send", false, 0},
      {"preinit fires before the hook, not broken", nullptr, "api_try_send", false, 3},
      {"a name of no place has no effect", "no_such_place", nullptr, true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(probe(c.failpoint, c.preinit, c.hook, "api_try_send"), ::testing::ExitedWithCode(c.expected), "")
        << c.name;
  }
}

TEST(ProfilingBroken, SetBrokenStopsTrackingOnTheCallingThread) {
  ProfilingBroken flag;
  std::thread t([&] {
    memory::enable_tracking_on_thread_start();
    EXPECT_FALSE(flag.is_broken());
    flag.set_broken();
    flag.set_broken();  // second time is harmless
    EXPECT_TRUE(flag.is_broken());
    EXPECT_FALSE(memory::should_track());
  });
  t.join();
}

}  // namespace
}  // namespace vantelo::panics
