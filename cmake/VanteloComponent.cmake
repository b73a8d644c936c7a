# vantelo_component(NAME <name> DIR <dir> [SELF_CONTAINED] [DEPS ...])
# A Python-independent component: every .cpp below <dir>/src becomes one static
# library, built once and linked into every preloaded library and its tests.
#
# A component's own sources see only its include/ and src/ folders (and those
# of the components it depends on), never the project root: a core cannot
# reach into the preloaded library's sources by accident. Its users also get
# the project root, since they name its headers by their path in the tree
# ("memtrack/src/..."), unless the component is SELF_CONTAINED: its headers
# are named by their own prefix ("vantelo/util/..."), and it adds nothing
# else to the paths of the components that use it.
function(vantelo_component)
  cmake_parse_arguments(C "SELF_CONTAINED" "NAME;DIR" "DEPS" ${ARGN})
  set(root ${PROJECT_SOURCE_DIR})
  if(C_SELF_CONTAINED)
    set(root)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${C_DIR}/src/*.cpp)
  if(srcs)
    add_library(${C_NAME} STATIC ${srcs})
    target_include_directories(${C_NAME} PUBLIC ${C_DIR}/include ${C_DIR}/src INTERFACE ${root})
    target_link_libraries(${C_NAME} PUBLIC ${C_DEPS})
  else()
    add_library(${C_NAME} INTERFACE)
    target_include_directories(${C_NAME} INTERFACE ${C_DIR}/include ${C_DIR}/src ${root})
    target_link_libraries(${C_NAME} INTERFACE ${C_DEPS})
  endif()
endfunction()
