# cmake -DPAGE=<page.html> -DOUT=<file.cpp> -P embed-page.cmake
# Puts the report page together: every line "{{! embed NAME }}" of PAGE is
# replaced by the file NAME beside it, and the result becomes the string that
# index_html_template() returns (report/page_template.h). An embedded .html
# file is a piece of the template (one used more than once); a style sheet or
# script is text. The output is only rewritten when it changes.
file(READ ${PAGE} page)
get_filename_component(dir ${PAGE} DIRECTORY)
string(REGEX MATCHALL "{{! embed [A-Za-z0-9_.]+ }}" markers "${page}")
list(REMOVE_DUPLICATES markers)
foreach(marker IN LISTS markers)
  string(REGEX REPLACE "^{{! embed ([A-Za-z0-9_.]+) }}$" "\\1" name "${marker}")
  file(READ ${dir}/${name} content)
  # Two opening braces would start a template tag inside the style or script.
  string(FIND "${content}" "{{" brace)
  if(NOT name MATCHES "\\.html$" AND NOT brace EQUAL -1)
    message(FATAL_ERROR "${dir}/${name} contains \"{{\", which would start a template tag")
  endif()
  string(REPLACE "${marker}\n" "${content}" page "${page}")
endforeach()
set(delimiter "VANTELO_PAGE")
string(FIND "${page}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the report page contains the string's end marker )${delimiter}\"")
endif()
set(cpp "// Generated from ${PAGE} by cmake/embed-page.cmake; edit the page's files.
#include \"report/page_template.h\"

namespace vantelo::report {

std::string_view index_html_template() {
  static constexpr std::string_view TEMPLATE = R\"${delimiter}(${page})${delimiter}\";
  return TEMPLATE;
}

}  // namespace vantelo::report
")
file(WRITE ${OUT}.tmp "${cpp}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
