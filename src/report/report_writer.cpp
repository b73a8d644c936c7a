#include "report/report_writer.h"

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include "report/job_overview.h"
#include "report/prof_lines.h"
#include "report/report_template.h"
#include "report/speedscope.h"
#include "report/summary_json.h"
#include "report/system_info.h"

namespace vantelo::report {

std::vector<std::string> ensure_not_empty(std::vector<std::string> lines) {
  if (lines.empty()) {
    lines.emplace_back(NO_MEMORY_DATA_LINE);
  }
  return lines;
}

std::string left_out_text(const memtrack::LeftOutCallstacks& left_out) {
  if (left_out.stacks == 0) return std::string();
  return fmt::format("{} small stack{}, {:.1f} MiB, not drawn", left_out.stacks, left_out.stacks == 1 ? "" : "s",
                     static_cast<double>(left_out.count) / 1048576.0);
}

std::string peak_memory_title(std::uint64_t peak_bytes, const memtrack::LeftOutCallstacks& left_out) {
  const std::string left = left_out_text(left_out);
  return fmt::format("Peak tracked memory usage ({:.1f} MiB{}{})",
                     static_cast<double>(peak_in_whole_kib(peak_bytes)) / 1048576.0, left.empty() ? "" : "; ", left);
}

std::string unrecorded_text(std::uint64_t allocations, std::uint64_t bytes) {
  if (allocations == 0) return std::string();
  return fmt::format("; {} allocation{} ({:.1f} MiB) not recorded: the profiler fell behind", allocations,
                     allocations == 1 ? "" : "s", static_cast<double>(bytes) / 1048576.0);
}

util::Result<memtrack::LeftOutCallstacks> write_memory_profiling(MemoryProfile profile,
                                                                 const RenderMemoryFlamegraph& render,
                                                                 const AddFile& add_file) {
  std::string title = peak_memory_title(profile.peak_bytes, profile.left_out);
  if (const std::string lost = unrecorded_text(profile.unrecorded_allocations, profile.unrecorded_bytes);
      !lost.empty()) {
    title.insert(title.size() - 1, lost);  // inside the closing parenthesis
  }
  // The lines as they are (no copy: with thousands of stacks they are MiBs),
  // or the one line that says there are none.
  const std::vector<std::string> no_data = ensure_not_empty({});
  const std::vector<std::string>& graph_lines = profile.lines_with_source.empty() ? no_data : profile.lines_with_source;
  for (const bool reversed : {false, true}) {
    util::Result<std::string> svg = render(graph_lines, reversed, title);
    if (!svg) {
      return util::Error::of(svg.error().message);
    }
    if (reversed) {
      // The last graph is drawn: its lines and both graphs' trees are
      // freed, and handed back to the system (glibc keeps freed memory in
      // its arenas, MiBs here, and a fresh large block, such as the
      // archive's compressor tables set up next, would come on top of it).
      // About a millisecond on a heap of GiBs, once a report.
      std::vector<std::string>().swap(profile.lines_with_source);
      malloc_trim(0);
    }
    if (util::Status added = add_file(reversed ? "peak-memory-reversed.svg" : "peak-memory.svg", *svg); !added) {
      return added.error();
    }
  }
  if (util::Status added =
          add_file("peak-memory.prof", join_lines(profile.lines_plain.empty() ? no_data : profile.lines_plain));
      !added) {
    return added.error();
  }
  return profile.left_out;
}

namespace {

struct HostFacts {
  std::string command_line;
  std::uint64_t available_cpus;
  std::string os;
  std::string hostname;
  std::optional<std::uint64_t> memory_limit;
};

const HostFacts& host_facts() {
  static const HostFacts facts{process_command_line(), logical_cpu_count(), current_os_text(), host_name(),
                               memory_limit_bytes()};
  return facts;
}

}  // namespace

void read_host_facts() { (void)host_facts(); }

std::optional<std::uint64_t> host_memory_limit() { return host_facts().memory_limit; }

util::Status write_report(const ReportInputs& inputs, const AddFile& add_file, std::string_view job_id,
                          std::chrono::system_clock::time_point job_start) {
  ReportTemplate page;
  page.finish_time = format_rfc3339_utc(std::chrono::system_clock::now());

  // The summary and the memory export are read back from the
  // collapsed-stack files as they are written.
  std::string memory_prof;
  std::string cpu_time_prof;
  const AddFile keep_profiles = [&](std::string_view path, std::string_view bytes) {
    if (path == "peak-memory.prof") memory_prof.assign(bytes);
    if (path == "cpu-time.prof") cpu_time_prof.assign(bytes);
    return add_file(path, bytes);
  };
  util::Result<memtrack::LeftOutCallstacks> memory = inputs.write_memory_profiling(keep_profiles);
  if (!memory) {
    return memory.error();
  }
  page.peak_left_out = left_out_text(*memory);
  util::Result<std::vector<TimelineHTMLElement>> timelines = inputs.dump_profile(keep_profiles);
  if (!timelines) {
    return timelines.error();
  }

  const std::string exporter = "vantelo " + std::string(VANTELO_VERSION);
  const std::string memory_export =
      speedscope_json(memory_prof, SpeedscopeProfile{"Memory at the peak", "bytes", 1}, exporter);
  if (util::Status added = add_file(PEAK_MEMORY_SPEEDSCOPE_PATH, memory_export); !added) {
    return added;
  }
  if (inputs.memory_over_time) {
    page.memory_over_time = inputs.memory_over_time();
    if (page.memory_over_time) {
      page.memory_over_time->limit_bytes = inputs.figures.memory_limit_bytes;
      if (util::Status added = add_file(MEMORY_CHART_PATH, memory_chart_svg(*page.memory_over_time)); !added) {
        return added;
      }
    }
  }
  page.figures = inputs.figures;
  const JobFigures& figures = inputs.figures;
  page.top_memory = top_memory_lines(memory_prof, figures.peak_bytes, figures.program_files, figures.path_roots);
  page.top_time = top_time_lines(cpu_time_prof, figures.program_files, figures.path_roots);
  // The launcher prints this file's lines under the report's location, so
  // the page, the terminal and the file show the same rows.
  std::string summary;
  for (const std::string& line : summary_table_lines(page.top_memory, page.top_time)) summary += line + "\n";
  if (util::Status added = add_file(SUMMARY_PATH, summary); !added) {
    return added;
  }

  page.timelines = std::move(*timelines);
  const HostFacts& host = host_facts();
  page.command_line = host.command_line;
  page.job_id = std::string(job_id);
  page.start_time = format_rfc3339_utc(job_start);
  page.available_cpus = host.available_cpus;
  page.python_version = inputs.python_version;
  page.os = host.os;
  page.hostname = host.hostname;
  page.version_check_url = inputs.version_check_url;
  // From the page's own figures, so a program reading the file and a person
  // reading the page see the same numbers.
  if (util::Status added = add_file(SUMMARY_JSON_PATH, summary_json(page, static_cast<std::uint64_t>(::getpid())));
      !added) {
    return added;
  }

  util::Result<std::string> html = render_report_page(page);
  if (!html) {
    return html.error();
  }
  return add_file("index.html", *html);
}

}  // namespace vantelo::report
