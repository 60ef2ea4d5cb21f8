# The fixture "wine", and the launcher (wine_launcher) that runs the Windows program's cases
# under wine. tests/wine.sh gives wine its prefix and its settings, for the release check too.

# tests/wine.sh finds wine and its server, and says which one is missing.
execute_process(COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/wine.sh --which
                RESULT_VARIABLE wine_missing OUTPUT_QUIET ERROR_VARIABLE wine_said)
if(wine_missing)
  string(STRIP "${wine_said}" wine_said)
  message(FATAL_ERROR "The tests run the Windows program under wine, which was not found "
                      "(${wine_said}). Install it with scripts/install-mingw-w64-i686.sh, then "
                      "configure again.")
endif()
set(wine_launcher ${CMAKE_CURRENT_SOURCE_DIR}/wine.sh)

# The build tree's exe, linked against the shared run-time, finds its DLLs where the cross
# compiler keeps them; an installed one has them beside it.
foreach(folder IN LISTS quendrill_runtime_dll_folders)
  list(APPEND wine_launcher --dlls Z:${folder})
endforeach()
list(APPEND wine_launcher ${CMAKE_CURRENT_BINARY_DIR}/wineprefix)

add_test(NAME wine_start COMMAND ${wine_launcher} --start)
# It waits for the server's end rather than killing it: a run by hand beside the suite uses it too.
add_test(NAME wine_stop COMMAND ${wine_launcher} --finish)
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 600)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
set_tests_properties(wine_start wine_stop PROPERTIES LABELS wine)
