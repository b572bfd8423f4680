# The layers test: no layer includes a header of a layer above it, and no
# program includes another program's headers unless DbfLayers.cmake says so.
#   cmake -DSOURCE_DIR=<source tree> -P cmake/CheckLayers.cmake
# Every quoted include whose first path part is a folder of the source tree
# is judged (tests/, fuzz/ and bench/ included: the library must not reach
# into them); an include without a folder stays in the including file's own.
# Exits non-zero, naming each offending line, when one is found.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayers.cmake: pass -DSOURCE_DIR=<source tree>")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/DbfLayers.cmake)

set(below "")
foreach(layer IN LISTS DBF_LAYERS)
  set(allowed_${layer} ${layer} ${below})
  list(APPEND below ${layer})
endforeach()
foreach(program IN LISTS DBF_PROGRAMS)
  set(allowed_${program} ${program} ${DBF_LAYERS} ${DBF_USES_${program}})
endforeach()

set(faults 0)
set(files_checked 0)
foreach(part IN LISTS DBF_LAYERS DBF_PROGRAMS)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/${part})
    message(SEND_ERROR "no folder ${part}/ for the layer or program ${part}")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/${part}/*.h ${SOURCE_DIR}/${part}/*.cc ${SOURCE_DIR}/${part}/*.c)
  foreach(source IN LISTS sources)
    math(EXPR files_checked "${files_checked} + 1")
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      if(NOT header MATCHES "/")
        continue()
      endif()
      string(REGEX REPLACE "/.*" "" folder "${header}")
      if(NOT IS_DIRECTORY ${SOURCE_DIR}/${folder})
        continue()  # a system header found by a quoted include
      endif()
      if(NOT folder IN_LIST allowed_${part})
        message(SEND_ERROR "${source}: includes \"${header}\": ${folder}/ is not below ${part}/")
        math(EXPR faults "${faults} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(files_checked EQUAL 0)
  message(FATAL_ERROR "no source files found under ${SOURCE_DIR}")
endif()
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) reach above their layer")
endif()
message(STATUS "layers: ${files_checked} files, every include within its layer or below")
