# The launcher of a link (CMake's LINKER_LAUNCHER) that records what the linker loads:
#
#   cmake -P LinkTrace.cmake -- LINK COMMAND... -o PROGRAM ...
#
# runs the link command with the linker's trace asked twice, which names each object and each
# archive member as it is loaded, written to PROGRAM.trace. The notices test reads it as its own
# account of what was linked in, apart from the map that the notices are gathered from. The link
# runs in the C locale, as cmake/QuendrillLinkage.cmake reads binutils: the notices are read from
# the map's headings.

cmake_minimum_required(VERSION 3.25)

set(command)
set(in_command FALSE)
set(program)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(index RANGE ${last})
  set(argument "${CMAKE_ARGV${index}}")
  if(in_command)
    if(previous STREQUAL "-o")
      set(program "${argument}")
    endif()
    list(APPEND command "${argument}")
    set(previous "${argument}")
  elseif(argument STREQUAL "--")
    set(in_command TRUE)
  endif()
endforeach()
if(NOT program)
  message(FATAL_ERROR "The link command names no -o PROGRAM: ${command}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C --unset=LANGUAGE
                        ${command} -Wl,--trace,--trace OUTPUT_FILE ${program}.trace
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "The link failed: ${failed}")
endif()
