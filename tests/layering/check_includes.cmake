# Fails when a file of a folder of SRC includes a header of a folder above it,
# or a file of a compute folder includes a line writer of textio.
# The folders from the bottom up; folders of the same rank (dialogue and the
# library) do not include each other. The command line stands on the library,
# and the driver, whose main() runs the dialogue or a command, on both.
# Usage: cmake -DSRC=<folder holding the source folders> -P check_includes.cmake
cmake_policy(SET CMP0057 NEW)  # if(... IN_LIST ...)
set(rank_parallel 0)  # the thread team and block sums: includes no other folder
set(rank_textio 1)
set(rank_numeric 2)
set(rank_factor 3)
set(rank_engine 4)
set(rank_input 5)
set(rank_start 6)
set(rank_lowrank 7)
set(rank_analyses 7)
set(rank_report 8)
set(rank_dialogue 9)
set(rank_library 9)
set(rank_torva 9)  # include/torva, the library's public header
set(rank_cli 10)
set(rank_driver 11)

# The compute folders tell what happens as values (engine/fit_events.h,
# the notes of numeric/status.h) and include none of textio's line writers.
set(compute_folders numeric factor engine start lowrank)
set(text_writers "textio/units.h" "textio/fixed_format.h" "textio/freeform_writer.h" "textio/ordered_lines.h")

file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.cpp)
set(faults "")
foreach(f ${files})
  string(REGEX MATCH "^[^/]+" folder "${f}")
  if(NOT DEFINED rank_${folder})
    list(APPEND faults "${f}: the folder ${folder} has no place in the layering")
    continue()
  endif()
  file(STRINGS ${SRC}/${f} lines REGEX "^#include \"[a-z_]+/")
  foreach(line ${lines})
    string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" target "${line}")
    if(target STREQUAL folder OR (folder STREQUAL "library" AND target STREQUAL "torva"))
      continue()
    endif()
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
    if(folder IN_LIST compute_folders AND header IN_LIST text_writers)
      list(APPEND faults "${f}: ${line} writes lines from the compute folder ${folder}")
    endif()
    if(NOT DEFINED rank_${target})
      list(APPEND faults "${f}: ${line} names a folder outside the layering")
    elseif(NOT rank_${target} LESS rank_${folder})
      list(APPEND faults "${f}: ${line} reaches up from ${folder} to ${target}")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()
