# Fails when a file of a folder of SRC includes a header of a folder above it.
# The folders from the bottom up; folders of the same rank (dialogue and the
# library) do not include each other. The command line stands on the library,
# and the driver, whose main() runs the dialogue or a command, on both.
# Usage: cmake -DSRC=<folder holding the source folders> -P check_includes.cmake
set(rank_textio 0)
set(rank_numeric 1)
set(rank_factor 2)
set(rank_engine 3)
set(rank_input 4)
set(rank_start 5)
set(rank_analyses 6)
set(rank_dialogue 7)
set(rank_library 7)
set(rank_torva 7)  # include/torva, the library's public header
set(rank_cli 8)
set(rank_driver 9)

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
