/*
 * Gathers facts about the machine and the process from /proc, cgroup files and system calls, and
 * turns them into numbers and text. The CPU quota and the memory limit take the same path: the
 * text of /proc/self/cgroup goes to for_each_cgroup_dir, which turns its lines into directories,
 * and the smallest limit parsed from the files there wins. What cannot be read or parsed travels
 * as nullopt until a last step replaces it with "?" or a count of at least 1; the memory limit
 * alone is handed to the caller still empty. No state is kept between calls, so the functions can
 * be called in any order.
 */
#include "report/system_info.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

namespace vantelo::report {
namespace {

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of 0. An empty file gives an empty string, which callers can tell from the nullopt
// of a file that does not open.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    return std::nullopt;
  }
  return text;
}

// The result is a view into the caller's text, so it is valid only as long as that text is. Text
// of nothing but whitespace gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The number must fill the whole trimmed text: "100000\n" gives 100000, while "max", "12 34", an
// empty text and a value beyond 64 bits give nullopt. A minus sign is accepted, so "-1" parses and
// callers have to check the sign themselves.
std::optional<std::int64_t> parse_int(std::string_view text) {
  text = trim(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// A quota of 150000 in a period of 100000 is 1.5 CPUs. Testing the period as well rules out a
// division by zero.
std::optional<double> quota_in_cpus(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(quota) / static_cast<double>(period);
}

// A missing candidate means "no limit here" and leaves best alone; the first real candidate is
// taken whatever its size.
void keep_tighter(std::optional<double>& best, std::optional<double> candidate) {
  if (candidate && (!best || *candidate < *best)) {
    best = candidate;
  }
}

// Calls visit(dir) for root/path and each of its ancestors up to root.
template <class Visit>
void for_group_and_ancestors(const std::filesystem::path& root, std::string_view group_path, Visit visit) {
  // The leading "/" has to go, because joining an absolute path to root would replace root.
  // Normalizing folds inner ".." parts, so any that remain stand at the front, where the test
  // below looks. "/a/b" visits root/a/b, root/a and then root.
  std::filesystem::path relative = std::filesystem::path(group_path).relative_path().lexically_normal();
  while (true) {
    // ".." in a listed path would leave the cgroup mount; such a path is not
    // one the kernel writes, so only the root is read for it.
    const bool escapes = !relative.empty() && *relative.begin() == "..";
    visit(escapes ? root : root / relative);
    // The end is tested after the visit, so root itself is read too, even when the group is just
    // "/".
    if (escapes || relative.empty() || relative == ".") {
      return;
    }
    relative = relative.parent_path();
  }
}

// One line of /proc/self/cgroup, such as "4:cpu,cpuacct:/jobs". The fields are views into that
// line and must not outlive its text.
struct CgroupLine {
  std::string_view hierarchy;
  std::string_view controllers;
  std::string_view path;
};

// Only the first two colons separate fields, so a group path may contain more of them: "0::/a:b"
// gives "0", an empty controller list and "/a:b".
std::optional<CgroupLine> split_cgroup_line(std::string_view line) {
  const auto first = line.find(':');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  const auto second = line.find(':', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  return CgroupLine{line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)};
}

// Compares whole names between commas, so "cpu" is found in "cpu,cpuacct" but not in "cpuset" or
// "cpuacct".
bool lists_controller(std::string_view controllers, std::string_view wanted) {
  while (!controllers.empty()) {
    const auto comma = controllers.find(',');
    if (controllers.substr(0, comma) == wanted) {
      return true;
    }
    if (comma == std::string_view::npos) {
      return false;
    }
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

// Calls visit_v2(dir) for every directory of the unified hierarchy (at the
// root, or under "unified" on hybrid systems) and visit_v1(dir) for every
// directory of a v1 hierarchy with `controller` (mounted under one of
// v1_mounts) that holds the process's group or one of its ancestors.
template <class VisitV2, class VisitV1>
void for_each_cgroup_dir(const std::filesystem::path& cgroup_root, std::string_view proc_self_cgroup,
                         std::string_view controller, std::initializer_list<const char*> v1_mounts, VisitV2 visit_v2,
                         VisitV1 visit_v1) {
  while (!proc_self_cgroup.empty()) {
    const auto newline = proc_self_cgroup.find('\n');
    const std::string_view line = proc_self_cgroup.substr(0, newline);
    // The line is consumed before it is examined; otherwise the continue below would meet the same
    // malformed line forever.
    proc_self_cgroup.remove_prefix(newline == std::string_view::npos ? proc_self_cgroup.size() : newline + 1);
    const auto entry = split_cgroup_line(line);
    if (!entry) {
      continue;
    }
    // The unified hierarchy is the entry with number 0 and no controllers. Both possible mount
    // points are visited without checking that they exist, so a visitor must cope with directories
    // that are absent.
    if (entry->hierarchy == "0" && entry->controllers.empty()) {
      for (const auto& mount : {cgroup_root, cgroup_root / "unified"}) {
        for_group_and_ancestors(mount, entry->path, visit_v2);
      }
    } else if (lists_controller(entry->controllers, controller)) {
      for (const char* mount : v1_mounts) {
        for_group_and_ancestors(cgroup_root / mount, entry->path, visit_v1);
      }
    }
  }
}

std::uint64_t affinity_cpu_count() {
  // Grow the mask until the kernel accepts it, so machines with more CPUs
  // than the default cpu_set_t holds are counted too.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) {
      break;
    }
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::uint64_t>(count) : 1;
    }
    // errno is read before CPU_FREE, which could change it. EINVAL is the one error a larger mask
    // can cure; any other ends the search and leaves the count to sysconf, which knows the online
    // CPUs but not this process's affinity.
    const bool too_small = errno == EINVAL;
    CPU_FREE(set);
    if (!too_small) {
      break;
    }
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint64_t>(online) : 1;
}

}  // namespace

// Rounds down rather than towards zero, so half a second before 1970 becomes 1969-12-31T23:59:59Z
// and not the first second of 1970.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
  return format_rfc3339_utc(std::chrono::floor<std::chrono::seconds>(time));
}

std::string format_rfc3339_utc(std::chrono::sys_seconds seconds) {
  using namespace std::chrono;
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: checked before any
  // calendar arithmetic, which would wrap around far outside this range.
  constexpr std::int64_t FIRST = -62167219200;
  constexpr std::int64_t LAST = 253402300799;
  const std::int64_t count = seconds.time_since_epoch().count();
  if (count < FIRST || count > LAST) {
    return std::string(ERROR_GETTING_TIME);
  }
  // Rounding down to the day keeps the remainder between 0 and 86399 for times before 1970 too: a
  // count of -1 is day -1 plus 86399 seconds.
  const sys_days day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  const int year = static_cast<int>(date.year());
  if (!date.ok() || year < 0 || year > 9999) {
    return std::string(ERROR_GETTING_TIME);
  }
  char text[32];
  const int length =
      std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, static_cast<unsigned>(date.month()),
                    static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                    static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  // The form has a fixed width, four digits for the year and two for each other part, which makes
  // 20 characters with the separators.
  if (length != 20) {
    return std::string(ERROR_GETTING_TIME);
  }
  return std::string(text, static_cast<std::size_t>(length));
}

// With 8 CPUs in the mask, a quota of 1.5 gives 2, a quota of 0.5 gives 1 and a quota of 16 leaves
// 8. The comparison is made in double before the cast, so a huge quota is never converted to an
// integer it does not fit.
std::uint64_t combine_cpu_limits(std::uint64_t affinity_cpus, std::optional<double> quota_cpus) {
  std::uint64_t cpus = affinity_cpus;
  if (quota_cpus && std::isfinite(*quota_cpus) && *quota_cpus > 0) {
    const double rounded = std::ceil(*quota_cpus);
    if (rounded < static_cast<double>(cpus)) {
      cpus = static_cast<std::uint64_t>(rounded);
    }
  }
  return cpus > 0 ? cpus : 1;
}

// "150000 100000\n" gives 1.5. Both numbers must parse, and the text needs a space between them.
std::optional<double> parse_cgroup_v2_cpu_max(std::string_view text) {
  text = trim(text);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view quota = text.substr(0, space);
  if (quota == "max") {
    return std::nullopt;
  }
  const auto quota_value = parse_int(quota);
  const auto period_value = parse_int(text.substr(space + 1));
  if (!quota_value || !period_value) {
    return std::nullopt;
  }
  return quota_in_cpus(*quota_value, *period_value);
}

// A quota of -1 parses as a number and is turned into "no limit" by quota_in_cpus.
std::optional<double> parse_cgroup_v1_quota(std::string_view quota_text, std::string_view period_text) {
  const auto quota = parse_int(quota_text);
  const auto period = parse_int(period_text);
  if (!quota || !period) {
    return std::nullopt;
  }
  return quota_in_cpus(*quota, *period);
}

// Quotas are compared as CPUs, not as raw microseconds, because groups may use different periods:
// 50000 per 50000 (1 CPU) is tighter than 40000 per 20000 (2 CPUs). A v1 directory counts only
// when both of its files can be read.
std::optional<double> cgroup_cpu_quota(const std::filesystem::path& cgroup_root, std::string_view proc_self_cgroup) {
  std::optional<double> tightest;
  for_each_cgroup_dir(
      cgroup_root, proc_self_cgroup, "cpu", {"cpu", "cpu,cpuacct", "cpuacct,cpu"},
      [&](const std::filesystem::path& dir) {
        if (const auto text = read_file(dir / "cpu.max")) {
          keep_tighter(tightest, parse_cgroup_v2_cpu_max(*text));
        }
      },
      [&](const std::filesystem::path& dir) {
        const auto quota = read_file(dir / "cpu.cfs_quota_us");
        const auto period = read_file(dir / "cpu.cfs_period_us");
        if (quota && period) {
          keep_tighter(tightest, parse_cgroup_v1_quota(*quota, *period));
        }
      });
  return tightest;
}

std::optional<std::uint64_t> parse_cgroup_memory_limit(std::string_view text) {
  const auto value = parse_int(text);
  // v1 writes "no limit" as the largest page-aligned number that fits.
  constexpr std::int64_t V1_UNLIMITED = std::int64_t{1} << 62;
  // "max" has already failed in parse_int. The v1 value for no limit, 9223372036854771712 with 4
  // KiB pages, lies above 2^62 and is dropped here, so it cannot pass for a real limit.
  if (!value || *value <= 0 || *value >= V1_UNLIMITED) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*value);
}

std::optional<std::uint64_t> cgroup_memory_limit(const std::filesystem::path& cgroup_root,
                                                 std::string_view proc_self_cgroup) {
  std::optional<std::uint64_t> tightest;
  // One reader serves both versions, since each keeps its limit as a single number in one file.
  const auto keep = [&](const std::filesystem::path& file) {
    if (const auto text = read_file(file)) {
      const auto limit = parse_cgroup_memory_limit(*text);
      if (limit && (!tightest || *limit < *tightest)) {
        tightest = limit;
      }
    }
  };
  for_each_cgroup_dir(
      cgroup_root, proc_self_cgroup, "memory", {"memory"},
      [&](const std::filesystem::path& dir) { keep(dir / "memory.max"); },
      [&](const std::filesystem::path& dir) { keep(dir / "memory.limit_in_bytes"); });
  return tightest;
}

// When the cgroup list cannot be read there is no quota, and the affinity count stands alone.
std::uint64_t logical_cpu_count() {
  const auto cgroups = read_file("/proc/self/cgroup");
  const std::optional<double> quota = cgroups ? cgroup_cpu_quota("/sys/fs/cgroup", *cgroups) : std::nullopt;
  return combine_cpu_limits(affinity_cpu_count(), quota);
}

std::optional<std::uint64_t> memory_limit_bytes() {
  const auto cgroups = read_file("/proc/self/cgroup");
  return cgroups ? cgroup_memory_limit("/sys/fs/cgroup", *cgroups) : std::nullopt;
}

// An empty string counts as unknown, just like nullopt: no OS version and kernel "6.1" give "?
// (6.1)".
std::string os_text(std::optional<std::string> long_os_version, std::optional<std::string> kernel_version) {
  const auto or_unknown = [](const std::optional<std::string>& value) {
    return value && !value->empty() ? *value : std::string("?");
  };
  return or_unknown(long_os_version) + " (" + or_unknown(kernel_version) + ")";
}

// The first PRETTY_NAME line decides; if its value is empty the result is nullopt, and later lines
// are not looked at.
std::optional<std::string> parse_os_release_pretty_name(std::string_view os_release) {
  constexpr std::string_view KEY = "PRETTY_NAME=";
  while (!os_release.empty()) {
    const auto newline = os_release.find('\n');
    const std::string_view line = trim(os_release.substr(0, newline));
    os_release.remove_prefix(newline == std::string_view::npos ? os_release.size() : newline + 1);
    if (!line.starts_with(KEY)) {
      continue;
    }
    std::string_view value = line.substr(KEY.size());
    // Quotes are removed only as a matching pair. The size test keeps a lone quote character from
    // counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Shell-style escapes: a backslash keeps the next character literally.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash at the very end has nothing to escape and is kept as it is.
      if (value[i] == '\\' && i + 1 < value.size()) {
        ++i;
      }
      unescaped += value[i];
    }
    if (unescaped.empty()) {
      return std::nullopt;
    }
    return unescaped;
  }
  return std::nullopt;
}

std::string current_os_text() {
  std::optional<std::string> name;
  // The second path is tried when the first file is unreadable and also when it holds no usable
  // name.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (const auto text = read_file(path)) {
      name = parse_os_release_pretty_name(*text);
      if (name) {
        break;
      }
    }
  }
  std::optional<std::string> kernel;
  struct utsname uts {};
  if (uname(&uts) == 0) {
    kernel = std::string(uts.release);
  }
  return os_text(std::move(name), std::move(kernel));
}

std::string host_name() {
  // The buffer starts zeroed and its last byte is withheld from gethostname, so the name stays
  // terminated even if it was cut to fit.
  char name[256 + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "?";
  }
  return std::string(name);
}

// "python\0-m\0app\0" becomes "python -m app". Only one final NUL is dropped, so an empty last
// argument leaves a trailing space.
std::string join_cmdline(std::string_view proc_cmdline) {
  // Each argument ends with a NUL; the last one's is dropped before joining.
  if (!proc_cmdline.empty() && proc_cmdline.back() == '\0') {
    proc_cmdline.remove_suffix(1);
  }
  std::string joined(proc_cmdline);
  for (char& c : joined) {
    if (c == '\0') {
      c = ' ';
    }
  }
  return joined;
}

std::string process_command_line() {
  const auto text = read_file("/proc/self/cmdline");
  return text ? join_cmdline(*text) : std::string("?");
}

}  // namespace vantelo::report
