# cmake -DCOMPILER=<clang++> -DSOURCE_DIR=<tree> -DPROBE=<file> -P check_analysis.cmake
# Compiles PROBE with the thread-safety analysis and fails unless the lines it
# reports are exactly the lines marked "// fault".
execute_process(
  COMMAND ${COMPILER} -std=c++20 -fsyntax-only -Wthread-safety -I${SOURCE_DIR} ${PROBE}
  RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_VARIABLE ignored)
string(REGEX MATCHALL "analysis_probe\\.cpp:[0-9]+:[0-9]+: warning: [^\n]*\\[-Wthread-safety[^\n]*" reports "${output}")
set(reported "")
foreach(report IN LISTS reports)
  string(REGEX REPLACE "^analysis_probe\\.cpp:([0-9]+):.*" "\\1" line "${report}")
  list(APPEND reported ${line})
endforeach()
list(REMOVE_DUPLICATES reported)
list(SORT reported COMPARE NATURAL)

file(STRINGS ${PROBE} lines)
set(expected "")
set(number 0)
foreach(text IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(text MATCHES "// fault$")
    list(APPEND expected ${number})
  endif()
endforeach()

if(NOT result EQUAL 0 OR NOT reported STREQUAL expected)
  message(FATAL_ERROR "thread-safety analysis: expected reports on lines [${expected}], got [${reported}]\n${output}")
endif()
message(STATUS "thread-safety analysis reported exactly the marked faults, lines ${expected}")
