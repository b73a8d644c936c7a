// System details on the report page: RFC 3339 times, the CPU count under an
// affinity mask and cgroup quotas, OS text, command line.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include "report/system_info.h"

namespace vantelo::report {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_seconds;

// Years outside 0000 to 9999 do not fit the four-digit form, so the function returns a fixed error
// text for them instead of failing.
TEST(Rfc3339, FormatsUtcWithWholeSecondsAndRejectsUnrepresentableYears) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  // The limits are tested as neighbours: 253402300799 is the last second of year 9999 and one
  // second more gives the error text, while -62167219200 opens year 0 and one second less does.
  // The two int64 extremes check that the calendar arithmetic copes with values far outside that
  // range.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1677906367, "2023-03-04T05:06:07Z"},
      {1709251199, "2024-02-29T23:59:59Z"},  // leap day
      {-1, "1969-12-31T23:59:59Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "error-getting-time"},
      {-62167219201, "error-getting-time"},
      {std::numeric_limits<std::int64_t>::max(), "error-getting-time"},
      {std::numeric_limits<std::int64_t>::min(), "error-getting-time"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(sys_seconds(std::chrono::seconds(c.seconds))), c.text) << c.seconds;
  }
  // Sub-second parts are dropped, not rounded.
  const auto almost =
      std::chrono::system_clock::time_point(std::chrono::seconds(1677906367)) + std::chrono::milliseconds(999);
  EXPECT_EQ(format_rfc3339_utc(almost), "2023-03-04T05:06:07Z");
}

// The result is the smaller of the mask's count and the quota rounded up, and it is at least 1.
// For 8 CPUs and a quota of 1.5, the quota rounds up to 2 and min(8, 2) gives 2.
TEST(CpuCount, CombinesAffinityWithQuota) {
  struct Case {
    std::uint64_t affinity;
    std::optional<double> quota;
    std::uint64_t expected;
  };
  // A quota that is NaN, infinite or negative counts as no quota, so the mask's 8 stands. A mask
  // count of 0 still gives 1.
  const Case cases[] = {
      {8, std::nullopt, 8}, {8, 2.0, 2},          {8, 1.5, 2},  // part-time use of a second CPU counts
      {8, 0.2, 1},          {2, 4.0, 2},                        // the mask is tighter than the quota
      {0, std::nullopt, 1}, {8, std::nan(""), 8}, {8, std::numeric_limits<double>::infinity(), 8},
      {8, -1.0, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(combine_cpu_limits(c.affinity, c.quota), c.expected)
        << c.affinity << " CPUs, quota " << (c.quota ? *c.quota : -999);
  }
}

TEST(CpuCount, ParsesCgroupQuotaFiles) {
  struct Case {
    const char* cpu_max;
    std::optional<double> expected;
  };
  // The file holds quota and period, and their ratio is the number of CPUs: 200000 / 100000 = 2.0.
  // The final line break is optional. A zero in either place or a malformed number gives no limit,
  // not a quota of zero or a division by zero.
  const Case v2[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2.0},  {"50000 100000", 0.5}, {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},     {"garbage", std::nullopt}, {"", std::nullopt},    {"12x 100000", std::nullopt},
  };
  for (const Case& c : v2) {
    EXPECT_EQ(parse_cgroup_v2_cpu_max(c.cpu_max), c.expected) << c.cpu_max;
  }
  // Version 1 keeps quota and period in separate files, hence two arguments. A quota of -1 means
  // unlimited, and a missing period makes the quota unusable.
  EXPECT_EQ(parse_cgroup_v1_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(parse_cgroup_v1_quota("150000\n", "100000\n"), 1.5);
  EXPECT_EQ(parse_cgroup_v1_quota("150000\n", ""), std::nullopt);
}

// Builds a fake cgroup mount in a temporary directory. The process id in its name keeps test
// processes running at the same time apart.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vantelo-cgroup-" + std::to_string(getpid()));
    // Files left by an earlier process with the same id would act as extra limits.
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Writing a path again replaces its text, which tests use to change a limit midway. The
  // temporary stream closes at the end of its statement, so the text is in the file before the
  // next read.
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  fs::path root_;
};

TEST_F(CgroupTree, V2TakesTheTightestLimitOfTheGroupAndItsAncestors) {
  write("cpu.max", "max 100000\n");
  write("jobs/cpu.max", "300000 100000\n");
  write("jobs/job1/cpu.max", "max 100000\n");
  // The group and the root are unlimited, so the parent's 300000 / 100000 = 3.0 applies.
  EXPECT_EQ(cgroup_cpu_quota(root_, "0::/jobs/job1\n"), 3.0);
  write("jobs/job1/cpu.max", "250000 100000\n");
  EXPECT_EQ(cgroup_cpu_quota(root_, "0::/jobs/job1\n"), 2.5);
  // Limits further down the tree do not bind the root group.
  EXPECT_EQ(cgroup_cpu_quota(root_, "0::/\n"), std::nullopt);
}

TEST_F(CgroupTree, V1InAContainerFallsBackToTheMountRoot) {
  // Without a cgroup namespace the listed path is the host's, which does not
  // exist below the container's own mount; the mount root holds the limit.
  write("cpu,cpuacct/cpu.cfs_quota_us", "200000\n");
  write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  // Only the line naming the cpu controller may supply the path; the memory line and the version 2
  // line must not.
  const char* proc = "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n";
  EXPECT_EQ(cgroup_cpu_quota(root_, proc), 2.0);
  write("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(cgroup_cpu_quota(root_, proc), std::nullopt);
}

TEST_F(CgroupTree, IgnoresMissingFilesAndPathsLeavingTheMount) {
  EXPECT_EQ(cgroup_cpu_quota(root_, "0::/nowhere\n"), std::nullopt);
  write("cpu.max", "100000 100000\n");
  // The ".." parts do not lead out of the tree: the answer is the mount root's own 100000 /
  // 100000.
  EXPECT_EQ(cgroup_cpu_quota(root_, "0::/../../etc\n"), 1.0);
  // The root's limit of 1.0 is still in place here, but without a parsable line it is not applied.
  EXPECT_EQ(cgroup_cpu_quota(root_, "not a cgroup line\n\n"), std::nullopt);
}

// Only a whole decimal number above zero counts as a limit, so a unit suffix as in "12k" rejects
// the text instead of reading 12.
TEST(MemoryLimit, ParsesLimitFilesOfBothVersions) {
  EXPECT_EQ(parse_cgroup_memory_limit("536870912\n"), 536870912u);
  EXPECT_EQ(parse_cgroup_memory_limit("max\n"), std::nullopt);
  // v1's "no limit" is the largest page-aligned value of a signed 64-bit.
  EXPECT_EQ(parse_cgroup_memory_limit("9223372036854771712\n"), std::nullopt);
  EXPECT_EQ(parse_cgroup_memory_limit("0"), std::nullopt);
  EXPECT_EQ(parse_cgroup_memory_limit(""), std::nullopt);
  EXPECT_EQ(parse_cgroup_memory_limit("12k"), std::nullopt);
}

TEST_F(CgroupTree, MemoryLimitIsTheTightestOfGroupAndAncestorsInEitherVersion) {
  // v2: the parent's limit binds a child without one.
  write("memory.max", "max\n");
  write("jobs/memory.max", "1073741824\n");
  write("jobs/job1/memory.max", "max\n");
  EXPECT_EQ(cgroup_memory_limit(root_, "0::/jobs/job1\n"), 1073741824u);
  EXPECT_EQ(cgroup_memory_limit(root_, "0::/\n"), std::nullopt);
  // v1 ("memory" among other controllers of a line), the group's own limit
  // below its parent's.
  write("memory/batch/memory.limit_in_bytes", "9223372036854771712\n");
  write("memory/batch/run/memory.limit_in_bytes", "471859200\n");
  // The path must come from the memory line; the cpu line before it points to the root. The
  // parent's huge value counts as unlimited, so the group's own 450 MiB stands.
  EXPECT_EQ(cgroup_memory_limit(root_, "5:cpu,cpuacct:/\n4:memory:/batch/run\n"), 471859200u);
  EXPECT_EQ(cgroup_memory_limit(root_, "4:memory:/batch\n"), std::nullopt);
  EXPECT_EQ(cgroup_memory_limit(root_, "4:memory:/../../etc\n0::/nowhere\n"), std::nullopt);
}

TEST(CpuCount, HonoursThisThreadsAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  // The mask is only an upper bound, because a CPU quota on the test machine may lower the count
  // further.
  const auto all = static_cast<std::uint64_t>(CPU_COUNT(&original));
  EXPECT_GE(logical_cpu_count(), 1u);
  EXPECT_LE(logical_cpu_count(), all);

  // CPU 0 may be outside the mask, so pinning needs the first CPU that is allowed.
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Read while pinned but checked after the original mask is back, so later tests run with it.
  // With one CPU the answer is 1 whatever the machine's quota, since a quota cannot push it below
  // 1.
  const std::uint64_t pinned = logical_cpu_count();
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(pinned, 1u);
}

// Each half falls back to a question mark on its own, and an empty name is treated like a missing
// one.
TEST(OsText, ReplacesWhatIsUnknownWithQuestionMarks) {
  EXPECT_EQ(os_text("Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)");
  EXPECT_EQ(os_text(std::nullopt, "6.1.0"), "? (6.1.0)");
  EXPECT_EQ(os_text("", std::nullopt), "? (?)");
  EXPECT_EQ(parse_os_release_pretty_name("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(parse_os_release_pretty_name("PRETTY_NAME=Alpine\n"), "Alpine");
  // Inside quotes, backslash escapes are resolved as well as the quotes removed.
  EXPECT_EQ(parse_os_release_pretty_name("PRETTY_NAME=\"Say \\\"hi\\\"\"\n"), "Say \"hi\"");
  EXPECT_EQ(parse_os_release_pretty_name("NAME=Debian\n"), std::nullopt);
  EXPECT_EQ(parse_os_release_pretty_name("PRETTY_NAME=\"\"\n"), std::nullopt);
  // The real text differs by machine, so only the separator before the kernel part is checked.
  EXPECT_NE(current_os_text().find(" ("), std::string::npos);
}

TEST(CommandLine, JoinsArgumentsWithSingleSpaces) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded null characters; a plain literal would end at the first. The
  // null after the last argument must not become a trailing space.
  EXPECT_EQ(join_cmdline("python\0-c\0print(1)\0"s), "python -c print(1)");
  EXPECT_EQ(join_cmdline("a\0\0b\0"s), "a  b");  // an empty argument stays visible
  EXPECT_EQ(join_cmdline(""), "");
  // Depends on the test program having unit_core in its name or arguments.
  EXPECT_NE(process_command_line().find("unit_core"), std::string::npos);
}

}  // namespace
}  // namespace vantelo::report
