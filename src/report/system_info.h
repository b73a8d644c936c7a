#pragma once
// What the report page says about the machine and the process: times, CPU
// count, OS, host name, command line. The readers never fail: what cannot be
// read is shown as "?" (or "error-getting-time" for a time), because missing
// system details must not cost the user the report.
//
// The parsing and combining steps are separate pure functions so they can be
// tested without the machine they describe.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantelo::report {

inline constexpr std::string_view ERROR_GETTING_TIME = "error-getting-time";

// RFC 3339 in UTC with whole seconds, e.g. "2023-03-04T05:06:07Z"; a time
// outside the years 0000-9999 (which the form cannot express) gives
// "error-getting-time".
std::string format_rfc3339_utc(std::chrono::sys_seconds time);
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time);

// The CPUs a process may use: the size of its affinity mask, lowered to the
// CPU quota rounded up (a quota of 1.5 CPUs lets two CPUs run part time), and
// never below 1. No quota: the affinity count alone.
std::uint64_t combine_cpu_limits(std::uint64_t affinity_cpus, std::optional<double> quota_cpus);

// cgroup v2 "cpu.max": "<quota> <period>" or "max <period>". Gives the quota
// in CPUs, or nothing for "max" and for text that is not a positive limit.
std::optional<double> parse_cgroup_v2_cpu_max(std::string_view text);
// cgroup v1 "cpu.cfs_quota_us" and "cpu.cfs_period_us"; a quota of -1 (or
// anything not positive) is no limit.
std::optional<double> parse_cgroup_v1_quota(std::string_view quota_text, std::string_view period_text);

// The tightest CPU quota over the process's cgroup and its ancestors, read
// below cgroup_root (normally "/sys/fs/cgroup") for the groups named in
// proc_self_cgroup (the text of "/proc/self/cgroup"). Handles the unified v2
// hierarchy and a v1 "cpu" controller mounted at cgroup_root/cpu,
// cgroup_root/cpu,cpuacct or cgroup_root/cpuacct,cpu. Ancestors are read too,
// because a limit on a parent group binds its children, and because inside a
// container without a cgroup namespace the listed path does not exist below
// the container's own mount, whose root then holds the container's limit.
std::optional<double> cgroup_cpu_quota(const std::filesystem::path& cgroup_root, std::string_view proc_self_cgroup);

// A cgroup memory limit file ("memory.max" of v2, "memory.limit_in_bytes"
// of v1) in bytes; nothing for "max", for v1's "no limit" (2^62 and above)
// and for text that is not a positive number.
std::optional<std::uint64_t> parse_cgroup_memory_limit(std::string_view text);
// The tightest memory limit over the process's cgroup and its ancestors, read
// as cgroup_cpu_quota reads the CPU quota (v1's controller is "memory").
std::optional<std::uint64_t> cgroup_memory_limit(const std::filesystem::path& cgroup_root,
                                                 std::string_view proc_self_cgroup);
// This process's memory limit, or nothing when it has none or it cannot be
// read.
std::optional<std::uint64_t> memory_limit_bytes();

// This process's logical CPU count: sched_getaffinity combined with the cgroup
// quota. At least 1.
std::uint64_t logical_cpu_count();

// "<long OS version> (<kernel version>)", each part "?" when unknown.
std::string os_text(std::optional<std::string> long_os_version, std::optional<std::string> kernel_version);
// PRETTY_NAME of an os-release file's text, unquoted.
std::optional<std::string> parse_os_release_pretty_name(std::string_view os_release);
// os_text for this machine: os-release's PRETTY_NAME and uname's release.
std::string current_os_text();

// The host name, or "?".
std::string host_name();

// The NUL-separated arguments of "/proc/<pid>/cmdline" joined with single
// spaces.
std::string join_cmdline(std::string_view proc_cmdline);
// This process's command line, or "?" when it cannot be read.
std::string process_command_line();

}  // namespace vantelo::report
