#pragma once
// ReportTemplate: everything the report page shows, and its rendering into
// the text of "index.html".
//
// Every value is inserted HTML-escaped ("&", "<", ">", '"' and "'"), so a job
// id or a command line can never turn into markup or script. Rendering is pure
// and thread-compatible.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/job_overview.h"
#include "report/timeline_html_element.h"
#include "vantelo/util/result.h"

namespace vantelo::report {

// The profiler's version as the page shows it: the package's __version__,
// which the build passes to report_template.cpp.
extern const std::string_view VANTELO_VERSION;

struct ReportTemplate {
  std::string version{VANTELO_VERSION};
  // Logical CPUs this process may use (affinity mask and cgroup quota applied).
  std::uint64_t available_cpus = 0;
  // The process's arguments joined with single spaces.
  std::string command_line;
  // RFC 3339 UTC, or "error-getting-time".
  std::string finish_time;
  std::string job_id;
  std::string start_time;
  // Rendered in order inside "timelineView".
  std::vector<TimelineHTMLElement> timelines;
  // The interpreter's full version string.
  std::string python_version;
  // "<long OS version> (<kernel version>)", "?" for what the system cannot tell.
  std::string os;
  // The host name, or "?".
  std::string hostname;
  // The summary at the top: the job's figures and the two top-10 tables.
  JobFigures figures;
  TopLines top_memory;
  TopLines top_time;
  // What the memory graphs leave out of the peak (left_out_text), named
  // beside the peak; empty when they leave nothing out.
  std::string peak_left_out;
  // The memory chart above the thread timelines; absent: none.
  std::optional<MemoryOverTime> memory_over_time;
  // Address of a JSON description of the profiler's package whose
  // info.version names the latest release. Empty (the default): the page
  // carries no version-check script and makes no request at all.
  std::string version_check_url;
};

// The page text; an error only if the template itself cannot be parsed.
util::Result<std::string> render_report_page(const ReportTemplate& report);

}  // namespace vantelo::report
