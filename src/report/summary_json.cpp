/*
 * Flattens the report page's data into one indented JSON document for other programs to read.
 * Small helpers build the nested pieces, and the main function adds them in a fixed order, which
 * the ordered JSON type keeps in the output. Figures that are absent are written as null instead
 * of being dropped, so a reader finds the same top-level keys in every summary.
 */
#include "report/summary_json.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "report/prof_lines.h"

namespace vantelo::report {
namespace {

using Json = nlohmann::ordered_json;

// Keeps an absent value apart from a zero one: no value gives null, while 0 stays 0.
template <typename T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json row_json(const TopLine& row) {
  Json out;
  out["where"] = row.where;
  const auto at = parse_frame_location(row.frame);
  // Stays 0 when the line part does not start with a digit or does not fit, since from_chars then
  // leaves it untouched. A frame that cannot be parsed at all gets null for file, line and
  // function, but keeps its amounts.
  std::uint64_t line = 0;
  if (at) std::from_chars(at->line.data(), at->line.data() + at->line.size(), line);
  out["file"] = at ? Json(std::string(at->file)) : Json(nullptr);
  out["line"] = at ? Json(line) : Json(nullptr);
  out["function"] = at ? Json(std::string(at->function)) : Json(nullptr);
  out["amount"] = row.amount;
  out["amount_text"] = row.amount_text;
  out["share_text"] = row.share_text;
  return out;
}

Json table_json(const TopLines& lines, std::string_view unit) {
  Json out;
  out["unit"] = unit;
  // The pairs hold pointers because an initializer list copies its elements, which would otherwise
  // copy both row lists.
  for (const auto& [name, rows] : {std::pair{"program", &lines.program}, std::pair{"anywhere", &lines.anywhere}}) {
    Json list = Json::array();
    for (const TopLine& row : *rows) list.push_back(row_json(row));
    out[name] = std::move(list);
  }
  return out;
}

// "Process 5474 — multiprocessing worker (pool)" -> 5474; 0 if it does not
// read so.
std::uint64_t heading_pid(std::string_view heading) {
  constexpr std::string_view PREFIX = "Process ";
  std::uint64_t pid = 0;
  if (heading.starts_with(PREFIX)) {
    // Parsing stops at the first character that is not a digit, so the rest of the heading does
    // not matter.
    std::from_chars(heading.data() + PREFIX.size(), heading.data() + heading.size(), pid);
  }
  return pid;
}

}  // namespace

std::string summary_json(const ReportTemplate& page, std::uint64_t own_pid) {
  const JobFigures& figures = page.figures;
  Json out;
  out["format"] = SUMMARY_JSON_FORMAT;
  out["job_id"] = page.job_id;
  out["command"] = page.command_line;
  out["versions"] = {{"vantelo", page.version}, {"python", page.python_version}, {"os", page.os}};
  out["host"] = {{"name", page.hostname}, {"cpus", page.available_cpus}};
  out["start_time"] = page.start_time;
  out["finish_time"] = page.finish_time;
  out["wall_seconds"] = optional_value(figures.wall_seconds);
  // Both parts are needed, so the total is never the sum of just one; if either is missing, the
  // whole entry is null.
  if (figures.cpu_user_seconds && figures.cpu_system_seconds) {
    out["cpu_seconds"] = {{"user", *figures.cpu_user_seconds},
                          {"system", *figures.cpu_system_seconds},
                          {"total", *figures.cpu_user_seconds + *figures.cpu_system_seconds}};
  } else {
    out["cpu_seconds"] = nullptr;
  }
  out["peak_memory"] = {{"bytes", figures.peak_bytes},
                        {"text", peak_memory_text(figures.peak_bytes)},
                        {"at_seconds", optional_value(figures.peak_at_seconds)},
                        {"not_drawn", page.peak_left_out.empty() ? Json(nullptr) : Json(page.peak_left_out)}};
  if (figures.memory_limit_bytes) {
    out["memory_limit"] = {{"bytes", *figures.memory_limit_bytes},
                           {"text", memory_limit_text(*figures.memory_limit_bytes, figures.peak_bytes)}};
  } else {
    out["memory_limit"] = nullptr;
  }
  out["notices"] = figures.notices;
  out["path_roots"] = figures.path_roots;
  out["top_lines"] = {{"memory", table_json(page.top_memory, "bytes")},
                      {"time", table_json(page.top_time, "microseconds")}};
  Json children = Json::array();
  // Process headings are picked out from among the page's other timeline elements, in page order.
  for (const TimelineHTMLElement& element : page.timelines) {
    const auto* heading = std::get_if<ProcessHeading>(&element);
    if (heading == nullptr) continue;
    const std::uint64_t pid = heading_pid(heading->heading);
    // A heading without a readable pid counts as 0, so it is still listed unless own_pid is 0 too.
    if (pid == own_pid) continue;
    children.push_back({{"pid", pid}, {"heading", heading->heading}});
  }
  out["children"] = std::move(children);
  // Text that is not valid UTF-8 is replaced, where the default handler would throw and lose the
  // summary.
  return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace vantelo::report
