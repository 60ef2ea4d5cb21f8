# The fixture "wine" and the environment (wine_environment) in which the Windows program's
# cases run under wine.

# A prefix of the build tree's own, so the tests touch nothing in the user's home; no Mono or
# Gecko, which a console program never needs and a new prefix would offer to download.
set(wine_environment
    WINEPREFIX=${CMAKE_CURRENT_BINARY_DIR}/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)

# Linked against the shared run-time, the program imports the cross compiler's C++ library and
# GCC's support library, which sit among its libraries; wine searches WINEPATH for them as Windows
# searches PATH.
if(NOT QUENDRILL_LINK_STATICALLY)
  set(dll_folders)
  foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${found}" AND EXISTS "${found}")
      get_filename_component(folder "${found}" DIRECTORY)
      get_filename_component(folder "${folder}" REALPATH)
      list(APPEND dll_folders "Z:${folder}")
    endif()
  endforeach()
  if(NOT dll_folders)
    message(FATAL_ERROR
      "The cross compiler names no folder of its run-time DLLs, which the tests need")
  endif()
  list(REMOVE_DUPLICATES dll_folders)
  # Wine's list separator is CMake's too; CTest's ENVIRONMENT needs it escaped.
  string(REPLACE ";" "\\;" winepath "${dll_folders}")
  list(APPEND wine_environment "WINEPATH=${winepath}")
endif()

# Creating the prefix takes long, and so does each cold start of wine. One server, kept running
# for the suite, spares every run that start; one left running by an interrupted run will do as
# well. The server and its services outlive this step, so they write to a log, never to CTest's
# pipe or a test's terminal, which they would hold open.
add_test(NAME wine_start
  COMMAND sh -c [[
    mkdir -p "$WINEPREFIX" &&
    { wineserver --persistent=60; wine wineboot --init; } </dev/null >wine_start.log 2>&1 ||
    { cat wine_start.log; exit 1; }
  ]])
add_test(NAME wine_stop COMMAND sh -c "wineserver --kill || true")
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 600)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
set_tests_properties(wine_start wine_stop PROPERTIES
  LABELS wine ENVIRONMENT "${wine_environment}")
