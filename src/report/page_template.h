#pragma once
// The mustache source of the report's "index.html". Kept apart from the
// renderer so the page can be edited without touching the data binding.
//
// The page is written as files of its own in report/page/: report.html, the
// template, and the style sheets and scripts it takes in where a line reads
// "{{! embed NAME }}". The build puts them together into the one string
// returned here (cmake/embed-page.cmake), so the page still ships inside the
// library and is written as a single file.
//
// The page is self-contained: its style and script are inline and it names
// no outside resource, so a report opened without network access (a laptop,
// a cluster node) shows everything and makes no request while it loads. The
// only request it may ever make is the optional version check, emitted only
// when an address is configured.
//
// Rules for editing the page:
// - every value is inserted with {{name}} (HTML-escaped), never with the
//   unescaped forms;
// - values reach the script only through data-* attributes, where HTML
//   escaping is the right escaping; the script reads them with dataset;
// - the style sheets and scripts must not contain two opening braces in a
//   row, which would start a template tag (the build refuses them).
#include <string_view>

namespace vantelo::report {

std::string_view index_html_template();

}  // namespace vantelo::report
