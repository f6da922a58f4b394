# dvrcore_plugin_module(<target> DIRECTORY <dir> [OUTPUT_NAME <name>]
#                       [LIBS <library>...] SOURCES <file>...)
#
# A plug-in as the core loads it: a MODULE library <name>.so (<name> defaults
# to the target's name) in <dir>, without the "lib" prefix that the core, which
# loads every *.so of its plug-in directories as it is, would not look past.
# Built with our warnings against the public interface (dvrcore_plugin_api)
# and the LIBS given; callers add what else a plug-in needs to the target.
# Every plug-in built in this tree goes through here (the out-of-tree projects
# built against an installed SDK carry their own lines).
function(dvrcore_plugin_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIRECTORY;OUTPUT_NAME" "LIBS;SOURCES")
  if(NOT arg_DIRECTORY OR NOT arg_SOURCES OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dvrcore_plugin_module(${target}): needs DIRECTORY and SOURCES, got ${ARGN}")
  endif()
  if(NOT arg_OUTPUT_NAME)
    set(arg_OUTPUT_NAME ${target})
  endif()
  add_library(${target} MODULE ${arg_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    OUTPUT_NAME ${arg_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${arg_DIRECTORY})
  target_link_libraries(${target} PRIVATE dvrcore_plugin_api ${arg_LIBS})
  dvrcore_warnings(${target})
endfunction()
