# The optional parts of the build and the summary the configure step ends
# with. Each part's option takes one of
#   ON        build the part when its dependency is found, else leave it out
#             and say so in the summary (the default, so that a plain build
#             with nothing but a compiler and CMake always works);
#   REQUIRED  build the part, and stop the configure when its dependency is
#             missing (the test script asks this of every part a preset
#             must have);
#   OFF       leave the part out.

# dbf_part_option(<option> <help>): declares a part's option, ON by default.
function(dbf_part_option option help)
  set(${option} ON CACHE STRING "${help}: ON (when found), REQUIRED or OFF")
  set_property(CACHE ${option} PROPERTY STRINGS ON REQUIRED OFF)
endfunction()

# dbf_part_missing(<option> <part> <why>): the part cannot be built; fatal when
# the option is REQUIRED, a line of the summary otherwise.
function(dbf_part_missing option part why)
  string(TOUPPER "${${option}}" wanted)
  if(wanted STREQUAL "REQUIRED")
    message(FATAL_ERROR "${part}: ${why}, and ${option} is REQUIRED")
  endif()
  dbf_summary("${part}" "left out: ${why}")
endfunction()

# dbf_summary(<part> <state>): one line of the closing summary.
function(dbf_summary part state)
  set_property(GLOBAL APPEND PROPERTY DBF_SUMMARY_PARTS "${part}")
  string(MAKE_C_IDENTIFIER "${part}" key)
  set_property(GLOBAL PROPERTY DBF_SUMMARY_${key} "${state}")
endfunction()

function(dbf_print_summary)
  get_property(parts GLOBAL PROPERTY DBF_SUMMARY_PARTS)
  set(width 0)
  foreach(part IN LISTS parts)
    string(LENGTH "${part}" length)
    if(length GREATER width)
      set(width ${length})
    endif()
  endforeach()
  message(STATUS "")
  message(STATUS "dbf ${PROJECT_VERSION}: what this build makes")
  foreach(part IN LISTS parts)
    string(MAKE_C_IDENTIFIER "${part}" key)
    get_property(state GLOBAL PROPERTY DBF_SUMMARY_${key})
    string(LENGTH "${part}" length)
    math(EXPR pad "${width} - ${length} + 2")
    string(REPEAT " " ${pad} spaces)
    message(STATUS "  ${part}${spaces}${state}")
  endforeach()
  message(STATUS "")
endfunction()
