#pragma once
// The mustache source of the report's "index.html". Kept apart from the
// renderer so the page can be edited without touching the data binding.
#include <string_view>

namespace vantelo::report {

std::string_view index_html_template();

}  // namespace vantelo::report
