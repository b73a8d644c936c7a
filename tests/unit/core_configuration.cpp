// Configuration loading reads and writes the process environment, so every
// case runs in a child process (a death test) that reports through its exit
// status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "configuration/configuration.h"

namespace vantelo::configuration {
namespace {

namespace fs = std::filesystem;

// Checks how a configuration is built from environment variables and how an output directory is
// vetted. The loading tests go through expect_in_child, which uses this function to drop inherited
// settings, sets the case's own, loads, and turns a predicate's verdict into an exit status, so no
// case sees another's variables. The directory tests call check_output_directory in the test
// process itself, on a temporary tree that their fixture creates and removes.
void clear_env() {
  for (const char* v : {"VANTELO_TRACE", "VANTELO_SERVER", "VANTELO_NO_REPORT", "VANTELO_JOB_ID", "VANTELO_MODE",
                        "__VANTELO_IPC_DIRECTORY", "VANTELO_OUTPUT_PATH", "VANTELO_OPEN_BROWSER", "VANTELO_ACCESS_KEY",
                        "VANTELO_ACCESS_SECRET"}) {
    unsetenv(v);
  }
}

// Runs `check` after loading with `env` in a child; exit 0 means it held.
void expect_in_child(const std::vector<std::pair<const char*, const char*>>& env,
                     std::function<bool(const util::Result<Configuration>&)> check, const char* what) {
  // The block runs only in the child, and _Exit ends it without running exit handlers or static
  // destructors. A crash fails the case too, since death by signal is not an exit with code 0. The
  // empty pattern accepts whatever is written to stderr.
  EXPECT_EXIT(
      {
        clear_env();
        for (auto& [k, v] : env) setenv(k, v, 1);
        auto r = Configuration::load();
        std::_Exit(check(r) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << what;
}

TEST(Configuration, ExactValueParsing) {
  // The threadsafe style starts the test binary afresh for each death test and runs this test
  // again up to that point, so code ahead of the EXPECT_EXIT must be repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* var;
    const char* value;
    std::function<bool(const Configuration&)> holds;
  } cases[] = {
      {"VANTELO_TRACE", "1", [](const Configuration& c) { return c.trace; }},
      {"VANTELO_TRACE", "true", [](const Configuration& c) { return !c.trace; }},
      {"VANTELO_OPEN_BROWSER", "yes", [](const Configuration& c) { return c.open_browser; }},
      {"VANTELO_OPEN_BROWSER", "1", [](const Configuration& c) { return !c.open_browser; }},
      {"VANTELO_NO_REPORT", "1", [](const Configuration& c) { return !c.process()->generate_report; }},
      {"VANTELO_NO_REPORT", "yes", [](const Configuration& c) { return c.process()->generate_report; }},
      {"VANTELO_JOB_ID", "etl", [](const Configuration& c) { return c.process()->job_id == "etl"; }},
      {"VANTELO_JOB_ID", "\xff\xfe", [](const Configuration& c) { return !c.process()->job_id; }},
      {"VANTELO_SERVER", "http://x", [](const Configuration& c) { return c.process()->server_url == "http://x"; }},
  };
  for (const auto& c : cases) {
    auto holds = c.holds;
    // An unrecognised value must not make loading fail: with VANTELO_TRACE=true, r.ok() still has
    // to hold while trace stays off. The temporary label string lives until the call returns, so
    // passing its c_str() is fine.
    expect_in_child(
        {{c.var, c.value}}, [holds](const auto& r) { return r.ok() && holds(r.value()); },
        (std::string(c.var) + "=" + c.value).c_str());
  }
}

TEST(Configuration, TopLevelCreatesAPrivateIpcDirectoryAndSetsTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expect_in_child(
      {},
      [](const auto& r) {
        if (!r.ok() || r.value().is_child()) return false;
        const char* dir = getenv("__VANTELO_IPC_DIRECTORY");
        if (dir == nullptr || r.value().process()->ipc_directory.path != dir) return false;
        struct stat st {};
        // Masking with 0777 drops the file type bits, so the comparison demands exactly owner-only
        // access.
        if (stat(dir, &st) != 0 || (st.st_mode & 0777) != 0700) return false;
        if (!fs::is_empty(dir)) return false;
        // A Unix socket path has 108 bytes on Linux, including the terminating null. The sum is
        // directory, slash and name: with an 11-character name, a directory of 95 characters gives
        // 107 and just fits.
        const size_t socket_len = std::string(dir).size() + 1 + std::string(IPC_SOCKET_NAME).size();
        return socket_len < 108 && std::string(getenv("VANTELO_MODE")) == "process";
      },
      "ipc directory");
}

TEST(Configuration, ChildRoleIgnoresTopLevelSettings) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expect_in_child(
      {{"__VANTELO_IPC_DIRECTORY", "/tmp/parent-dir"},
       {"VANTELO_OUTPUT_PATH", "/proc/definitely/not/writable"},
       {"VANTELO_OPEN_BROWSER", "yes"},
       {"VANTELO_TRACE", "1"}},
      [](const auto& r) {
        // The inherited directory variable alone selects the child role. The unusable output path
        // must then not fail the load and the browser setting is ignored, but trace still applies.
        return r.ok() && r.value().is_child() && r.value().child()->ipc_directory == "/tmp/parent-dir" &&
               !r.value().open_browser && r.value().trace && !r.value().credentials();
      },
      "child role");
}

TEST(Configuration, CredentialsNeedBothValues) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expect_in_child(
      {{"VANTELO_ACCESS_KEY", "k"}},
      [](const auto& r) {
        if (!r.ok() || r.value().credentials()) return false;
        // A failed read is retried on the next request.
        setenv("VANTELO_ACCESS_SECRET", "s", 1);
        // The configuration is not loaded again, so this passes only if the call reads the
        // environment itself.
        auto c = r.value().credentials();
        return c && c->access_key == "k" && c->access_secret == "s";
      },
      "credentials");
}

// The process id in the name keeps test processes running at the same time apart; within one
// process the tests reuse the path in turn, so each must remove it.
class OutputDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vantelo-cfg-test-" + std::to_string(getpid()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(OutputDirectory, ExistingWritableDirectoryIsLeftClean) {
  ASSERT_TRUE(check_output_directory(root_).ok());
  // Anything the check wrote to probe the directory would show up here.
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(OutputDirectory, MissingDirectoryIsCheckedAndLeftAbsent) {
  const fs::path target = root_ / "a" / "b";
  ASSERT_TRUE(check_output_directory(target).ok());
  // Only the last component, b, has to be gone afterwards.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::exists(root_ / "a"));  // parents created on the way stay
}

TEST_F(OutputDirectory, UnwritableAndUncreatableDirectoriesReportTheirMessages) {
  // /proc/self exists and refuses new files even for root.
  auto r = check_output_directory("/proc/self");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost, "Output directory /proc/self is not writable");
  // Here the directory is missing, so the failure comes from creating it rather than from writing
  // into it, and the message must differ.
  auto r2 = check_output_directory("/proc/self/nope");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().outermost, "Could not create output directory /proc/self/nope");
  // A file in the way is named as such, not as an unwritable directory.
  const fs::path file = root_ / "taken";
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the check looks at it.
  std::ofstream(file) << "not a directory";
  auto r3 = check_output_directory(file);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().outermost, "Output directory " + file.string() + " is a file");
}

}  // namespace
}  // namespace vantelo::configuration
