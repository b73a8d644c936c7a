#pragma once
// "summary.json": the summary at the top of the page, for programs (a CI
// job's check, `vantelo compare`, the pytest plugin) rather than people.
//
// It is made from the very ReportTemplate the page is rendered from, so the
// figures cannot disagree with the page, and its tables are the rows
// "summary.txt" (what the launcher prints) is made of. The format is
// versioned ("format": 1) and documented in docs/summary-json.md; a field is
// only ever added to a format, and a change of meaning gets a new number.
// Pure.
#include <cstdint>
#include <string>
#include <string_view>

#include "report/report_template.h"

namespace vantelo::report {

inline constexpr std::string_view SUMMARY_JSON_PATH = "summary.json";
inline constexpr int SUMMARY_JSON_FORMAT = 1;

// The summary of the report the page shows; own_pid is the job's own
// process, whose heading in the timelines is not one of the children.
std::string summary_json(const ReportTemplate& page, std::uint64_t own_pid);

}  // namespace vantelo::report
