# The fixture "wine", and the launcher (wine_launcher) that runs the Windows program's cases
# under wine. tests/wine.sh gives wine its prefix and its settings, for the release check too.

# On PATH, where tests/wine.sh finds them.
find_program(QUENDRILL_WINE wine PATHS ENV PATH NO_DEFAULT_PATH)
find_program(QUENDRILL_WINESERVER wineserver PATHS ENV PATH NO_DEFAULT_PATH)
if(NOT QUENDRILL_WINE OR NOT QUENDRILL_WINESERVER)
  message(FATAL_ERROR "The tests run the Windows program under wine, which was not found. "
                      "Install it with scripts/install-mingw-w64-i686.sh, then configure again.")
endif()
set(wine_launcher ${CMAKE_CURRENT_SOURCE_DIR}/wine.sh)

# Linked against the shared run-time, the program imports the cross compiler's C++ library and
# GCC's support library, which sit among its libraries.
if(NOT quendrill_link_statically)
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
  foreach(folder IN LISTS dll_folders)
    list(APPEND wine_launcher --dlls ${folder})
  endforeach()
endif()
list(APPEND wine_launcher ${CMAKE_CURRENT_BINARY_DIR}/wineprefix)

add_test(NAME wine_start COMMAND ${wine_launcher} --start)
add_test(NAME wine_stop COMMAND ${wine_launcher} --stop)
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 600)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
set_tests_properties(wine_start wine_stop PROPERTIES LABELS wine)
