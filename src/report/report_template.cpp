/*
 * Turns a filled ReportTemplate into the page's HTML by building one tree of mustache values and
 * rendering the page template with it. render_report_page drives the work: the helpers above it
 * turn timelines, tables of top lines and graph boxes into list items, and the remaining values
 * are set straight on the root. The optional times and the memory limit travel as a pair, a "has_"
 * flag and a text that is empty when the flag is false. The template object is checked after
 * parsing and again after rendering, and either failure comes back as an error instead of a
 * partial page.
 */
#include "report/report_template.h"

#include <initializer_list>
#include <kainjow/mustache.hpp>
#include <type_traits>
#include <variant>

#include "report/page_template.h"

namespace vantelo::report {

// The build defines VANTELO_VERSION_TEXT for this file (src/CMakeLists.txt).
const std::string_view VANTELO_VERSION = VANTELO_VERSION_TEXT;

namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;

// Wraps one timeline element in an item that holds exactly one of three keys, so the key itself
// tells the kinds apart and no separate type field is needed. The fields sit one level below that
// key: a thread timeline becomes thread_timeline with title and path inside.
data timeline_element_data(const TimelineHTMLElement& element) {
  data item;
  std::visit(
      [&item](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        data fields;
        if constexpr (std::is_same_v<T, ProcessHeading>) {
          fields.set("heading", e.heading);
          item.set("process_heading", fields);
        } else if constexpr (std::is_same_v<T, ThreadTimeline>) {
          fields.set("title", e.title);
          fields.set("path", e.path);
          item.set("thread_timeline", fields);
        } else {
          // Whatever is neither of the two kinds above must be this one. A further alternative
          // added to the variant stops the build here instead of being shown as a native thread
          // chart.
          static_assert(std::is_same_v<T, NativeThreadCounts>);
          fields.set("title", e.title);
          fields.set("path", e.path);
          item.set("native_thread_counts", fields);
        }
      },
      element);
  return item;
}

// The tables of top lines share one template (the page's top_tables): each
// of memory and time in two views, the program's own lines first and lines
// anywhere beside them; what tells them apart is here.
struct TopTable {
  const char* id;
  // Joined to subject with a space to make the heading. The two tables of one measure share their
  // subject and differ in this part.
  std::string_view view;
  std::string_view subject;
  const char* measure;
  const char* graph_block;  // where a line links to
  const char* none;         // the one row of an empty table
};
constexpr TopTable TOP_MEMORY_TABLE{
    "topMemory", PROGRAM_VIEW_HEADING,         MEMORY_TABLE_SUBJECT,
    "Memory",    "peak-memory-reversed-block", "None of the memory at the peak was held by your program's own code."};
// Names the same graph block as the program's own table: both views of memory link into one
// reversed graph, as both views of time do below.
constexpr TopTable TOP_MEMORY_ANYWHERE_TABLE{"topMemoryAnywhere",          ANYWHERE_VIEW_HEADING,
                                             MEMORY_TABLE_SUBJECT,         "Memory",
                                             "peak-memory-reversed-block", "No memory was tracked at the peak."};
constexpr TopTable TOP_TIME_TABLE{
    "topTime",  PROGRAM_VIEW_HEADING,         TIME_TABLE_SUBJECT,
    "CPU time", "performance-reversed-block", "No CPU time was measured in your program's own code."};
constexpr TopTable TOP_TIME_ANYWHERE_TABLE{
    "topTimeAnywhere", ANYWHERE_VIEW_HEADING,        TIME_TABLE_SUBJECT,
    "CPU time",        "performance-reversed-block", "No CPU time was measured."};

// Rows keep the order of lines; nothing is sorted or cut here. The text for an empty table is set
// even when there are rows, so showing it has to depend on the "lines" list being empty.
data top_table_data(const TopTable& table, const std::vector<TopLine>& lines) {
  data rows{data::type::list};
  for (const TopLine& line : lines) {
    data row;
    row.set("where", line.where);
    row.set("full_where", line.full_where);
    row.set("amount", line.amount_text);
    row.set("share", line.share_text);
    rows.push_back(row);
  }
  data item;
  item.set("id", table.id);
  // Both parts are string views, so each is copied into a string before they are joined.
  item.set("heading", std::string(table.view) + " " + std::string(table.subject));
  item.set("measure", table.measure);
  item.set("graph_block", table.graph_block);
  item.set("none", table.none);
  item.set("lines", rows);
  return item;
}

// The four flamegraph boxes share one template (graph_box.html): each shows
// "<name>.svg" in a block "<name>-block".
struct GraphBox {
  const char* name;
  const char* title;
  bool open;  // shown unfolded when the page loads
};

// Builds the list in the order given, which is the order of the boxes. The strings of a box also
// have to match file names: "peak-memory" stands for "peak-memory.svg", which the report writer
// adds under that very name.
data graph_boxes_data(std::initializer_list<GraphBox> boxes) {
  data list{data::type::list};
  for (const GraphBox& box : boxes) {
    data item;
    item.set("name", box.name);
    item.set("title", box.title);
    item.set("open", box.open ? data::type::bool_true : data::type::bool_false);
    list.push_back(item);
  }
  return list;
}

}  // namespace

util::Result<std::string> render_report_page(const ReportTemplate& report) {
  // Parsed per call: a report is rendered once per job, and a parsed template
  // shared between threads would need a lock for nothing.
  mustache page{std::string(index_html_template())};
  // A template that failed to parse cannot be rendered, so this returns before any value is built.
  if (!page.is_valid()) {
    return util::Error::of("Failed to parse the report page template: " + page.error_message());
  }
  data timelines{data::type::list};
  for (const TimelineHTMLElement& element : report.timelines) {
    timelines.push_back(timeline_element_data(element));
  }
  data values;
  values.set("version", report.version);
  values.set("available_cpus", std::to_string(report.available_cpus));
  values.set("command_line", report.command_line);
  values.set("finish_time", report.finish_time);
  values.set("job_id", report.job_id);
  values.set("start_time", report.start_time);
  values.set("timelines", timelines);
  values.set("python_version", report.python_version);
  values.set("os", report.os);
  values.set("hostname", report.hostname);
  data notices{data::type::list};
  for (const std::string& notice : report.figures.notices) {
    data item;
    item.set("text", notice);
    notices.push_back(item);
  }
  values.set("notices", notices);
  // Turns a condition into the mustache true or false value that a section of the template can
  // test.
  const auto flag = [](bool on) { return on ? data::type::bool_true : data::type::bool_false; };
  const JobFigures& figures = report.figures;
  values.set("has_wall_time", flag(figures.wall_seconds.has_value()));
  // The optional is read only when it holds a value; otherwise the text is empty and has_wall_time
  // is false. A measured time of zero still counts as present.
  values.set("wall_time", figures.wall_seconds ? format_seconds(*figures.wall_seconds) : std::string());
  // Both parts are required, since a total made from one of them would be too low. With 3 seconds
  // of user and 1 of system time, the text gives the formatted 4 first, then the 3 and the 1 in
  // parentheses.
  const bool has_cpu = figures.cpu_user_seconds && figures.cpu_system_seconds;
  values.set("has_cpu_time", flag(has_cpu));
  values.set("cpu_time", has_cpu ? format_seconds(*figures.cpu_user_seconds + *figures.cpu_system_seconds) + " (user " +
                                       format_seconds(*figures.cpu_user_seconds) + ", system " +
                                       format_seconds(*figures.cpu_system_seconds) + ")"
                                 : std::string());
  values.set("peak_memory", peak_memory_text(figures.peak_bytes));
  values.set("has_memory_limit", flag(figures.memory_limit_bytes.has_value()));
  values.set("memory_limit", figures.memory_limit_bytes
                                 ? memory_limit_text(*figures.memory_limit_bytes, figures.peak_bytes)
                                 : std::string());
  values.set("has_peak_at", flag(figures.peak_at_seconds.has_value()));
  values.set("peak_at", figures.peak_at_seconds ? format_seconds(*figures.peak_at_seconds) : std::string());
  // This text has no optional around it: being empty is what says that nothing was left out, so
  // the flag comes from the text itself.
  values.set("has_peak_left_out", flag(!report.peak_left_out.empty()));
  values.set("peak_left_out", report.peak_left_out);
  data top_tables{data::type::list};
  // The push order is the order of the tables: memory before time, and for each the program's own
  // lines before lines anywhere.
  top_tables.push_back(top_table_data(TOP_MEMORY_TABLE, report.top_memory.program));
  top_tables.push_back(top_table_data(TOP_MEMORY_ANYWHERE_TABLE, report.top_memory.anywhere));
  top_tables.push_back(top_table_data(TOP_TIME_TABLE, report.top_time.program));
  top_tables.push_back(top_table_data(TOP_TIME_ANYWHERE_TABLE, report.top_time.anywhere));
  values.set("top_tables", top_tables);
  // Only the normal memory graph starts unfolded; the other three boxes start folded.
  values.set("memory_graphs", graph_boxes_data({{"peak-memory", "Normal memory graph", true},
                                                {"peak-memory-reversed", "Reversed memory graph", false}}));
  values.set("runtime_graphs", graph_boxes_data({{"performance", "Combined threads flamegraph", false},
                                                 {"performance-reversed", "Reversed threads flamegraph", false}}));
  // Only the presence of the chart is passed on. Its SVG is a file of its own, which write_report
  // adds before it renders the page.
  values.set("has_memory_chart", flag(report.memory_over_time.has_value()));
  values.set("has_version_check", report.version_check_url.empty() ? data::type::bool_false : data::type::bool_true);
  values.set("version_check_url", report.version_check_url);
  std::string text = page.render(values);
  // Rendering reports its errors through the same object, not through the returned text, so the
  // text may be handed out only after this second check.
  if (!page.is_valid()) {
    return util::Error::of("Failed to render the report page: " + page.error_message());
  }
  return text;
}

}  // namespace vantelo::report
