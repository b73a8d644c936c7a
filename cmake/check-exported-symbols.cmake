# cmake -DLIBRARY=<lib.so> -DEXPECTED=<a;b;...> -P check-exported-symbols.cmake
# Fails unless the library's defined dynamic symbols are exactly EXPECTED
# (the list in src/exports/exported_symbols.h): nothing listed is missing and
# nothing unlisted leaks out.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(actual)
foreach(line IN LISTS lines)
  # "name type value size"; a versioned name may carry "@@VERSION".
  if(line MATCHES "^([A-Za-z0-9_]+)(@@?[A-Za-z0-9_.]*)? ")
    list(APPEND actual ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES actual)
list(SORT actual)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT actual STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${actual})
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "${LIBRARY}: exported symbols differ from the list\n  listed, not exported: ${missing}\n  exported, not listed: ${extra}")
endif()
list(LENGTH actual n)
message(STATUS "${n} exported symbols, as listed")
