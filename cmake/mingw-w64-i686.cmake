# 32-bit Windows console programs from Debian's MinGW-w64 cross compiler (g++-mingw-w64-i686),
# run here under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

# The compiler given, as a release gives one variant by its full path; otherwise the one that
# PATH finds by the plain name, which Debian's alternatives point at its win32 or posix variant.
if(NOT CMAKE_CXX_COMPILER)
  find_program(QUENDRILL_MINGW_CXX i686-w64-mingw32-g++ PATHS ENV PATH NO_DEFAULT_PATH)
  if(NOT QUENDRILL_MINGW_CXX)
    message(FATAL_ERROR "The cross compiler i686-w64-mingw32-g++ was not found. Install it, and "
                        "wine to run its programs, with scripts/install-mingw-w64-i686.sh, then "
                        "configure again.")
  endif()
  set(CMAKE_CXX_COMPILER ${QUENDRILL_MINGW_CXX})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
