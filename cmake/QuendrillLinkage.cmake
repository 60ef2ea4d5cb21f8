# Decides, at every configure, whether quendrill and everything else this project links take the
# C++ and C run-time libraries in statically, and says which and why in one line. The result is
# quendrill_link_statically (TRUE or FALSE), which the build flags, the tests' expectations and
# the benchmark all follow.
#
# QUENDRILL_LINK_STATICALLY is empty until a packager gives it: ON insists on the static link and
# fails here where it cannot link, OFF takes the shared libraries, and empty links statically
# wherever a test link shows that it works. Statically, a Windows user copies one file onto any
# machine and needs no DLL beyond the system's, and on every platform the start-up skips loading
# and relocating the C++ run-time.

set(QUENDRILL_LINK_STATICALLY "" CACHE STRING
    "ON: link the C++ and C run-time libraries into quendrill; OFF: use the shared ones; empty: \
statically where that links, shared elsewhere")
set_property(CACHE QUENDRILL_LINK_STATICALLY PROPERTY STRINGS "" ON OFF)

set(asked_for "${QUENDRILL_LINK_STATICALLY}")
if(NOT asked_for STREQUAL "")
  if(asked_for)
    set(asked_for ON)
  else()
    set(asked_for OFF)
  endif()
endif()

set(install_static
    "For a static link, install the static C and C++ libraries (on Fedora: dnf install \
glibc-static libstdc++-static; on Debian: apt-get install libc6-dev libstdc++-N-dev, for \
GCC N; macOS has no static C library).")

if(QUENDRILL_SANITIZE AND asked_for)
  # GCC refuses outright ("cannot specify -static with -fsanitize=address"), and Clang's link
  # fails on AddressSanitizer's run-time, which does not support a static link.
  message(FATAL_ERROR "QUENDRILL_SANITIZE=ON and QUENDRILL_LINK_STATICALLY=ON cannot be had "
                      "together: the sanitizers link only against the shared run-time. Leave "
                      "QUENDRILL_LINK_STATICALLY empty or OFF for a sanitizer build.")
elseif(asked_for STREQUAL "OFF")
  set(quendrill_link_statically FALSE)
  set(why "QUENDRILL_LINK_STATICALLY=OFF asks for that")
elseif(QUENDRILL_SANITIZE)
  set(quendrill_link_statically FALSE)
  set(why "the sanitizers link only against them")
elseif(MSVC)
  # MSVC's static run-time (/MT) comes with every installation of it.
  set(quendrill_link_statically TRUE)
  set(why "MSVC's static run-time is always there")
else()
  # A C++ program that writes to a stream needs both libraries whole, as quendrill does.
  try_compile(static_link_works
    SOURCE_FROM_CONTENT static_link.cpp
      "#include <iostream>\nint main() { std::cout << 1 << std::endl; }\n"
    LINK_OPTIONS -static
    NO_CACHE
    OUTPUT_VARIABLE static_link_log)
  if(static_link_works)
    set(quendrill_link_statically TRUE)
    set(why "a static link works here")
  elseif(asked_for)
    set(log ${CMAKE_BINARY_DIR}/CMakeFiles/static-link.log)
    file(WRITE ${log} "${static_link_log}")
    message(FATAL_ERROR "QUENDRILL_LINK_STATICALLY=ON, but a static link of a C++ program fails "
                        "here (${log} says how). ${install_static}")
  else()
    set(quendrill_link_statically FALSE)
    set(why "a static link fails here. ${install_static}")
  endif()
endif()

# Linked against the shared run-time, a MinGW program imports the cross compiler's C++ library and
# GCC's support library (dw2: 32-bit GCC's exception unwinding), and whatever those import in
# turn, such as the posix variant's libwinpthread-1.dll: quendrill_runtime_dlls, each found where
# the compiler keeps it, in the folders quendrill_runtime_dll_folders. A DLL that the compiler
# does not have is Windows' own. objdump's output is read in the C locale, since binutils
# translate it.
set(quendrill_runtime_dlls)
set(quendrill_runtime_dll_folders)
if(MINGW AND NOT quendrill_link_statically)
  set(pending libgcc_s_dw2-1.dll libstdc++-6.dll)
  while(pending)
    list(POP_FRONT pending dll)
    if(dll IN_LIST quendrill_runtime_dlls)
      continue()
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
      if(NOT quendrill_runtime_dlls)
        message(FATAL_ERROR "The cross compiler names no folder of ${dll}, which the program "
                            "needs")
      endif()
      continue()
    endif()
    list(APPEND quendrill_runtime_dlls ${dll})
    get_filename_component(folder "${found}" DIRECTORY)
    get_filename_component(folder "${folder}" REALPATH)
    list(APPEND quendrill_runtime_dll_folders ${folder})
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${CMAKE_OBJDUMP} --private-headers
                            ${found}
                    OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
    list(TRANSFORM imports REPLACE "^DLL Name: " "")
    list(APPEND pending ${imports})
  endwhile()
  list(REMOVE_DUPLICATES quendrill_runtime_dll_folders)
endif()

# quendrill_install_runtime_dlls(TARGET DESTINATION): installs the DLLs of the shared run-time
# that TARGET imports, and theirs, into DESTINATION, where it is installed itself. Nothing to do
# elsewhere.
function(quendrill_install_runtime_dlls target destination)
  if(NOT quendrill_runtime_dlls)
    return()
  endif()
  # Windows looks for a program's DLLs beside it first. The exe's imports name them, resolved in
  # the cross compiler's folders, as above.
  string(CONFIGURE [[
    set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
    set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
    set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "@CMAKE_OBJDUMP@")
    set(builders_locale "$ENV{LC_ALL}")
    set(ENV{LC_ALL} C)
    file(GET_RUNTIME_DEPENDENCIES EXECUTABLES "$<TARGET_FILE:@target@>"
         DIRECTORIES @quendrill_runtime_dll_folders@
         RESOLVED_DEPENDENCIES_VAR dlls UNRESOLVED_DEPENDENCIES_VAR windows_dlls)
    set(ENV{LC_ALL} "${builders_locale}")
    file(INSTALL ${dlls} DESTINATION "${CMAKE_INSTALL_PREFIX}/@destination@")
  ]] install_dlls @ONLY)
  install(CODE "${install_dlls}")
endfunction()

if(quendrill_link_statically)
  message(STATUS "quendrill links the C++ and C run-time libraries in statically: ${why}")
else()
  message(STATUS "quendrill links the shared C++ and C run-time libraries: ${why}")
endif()
unset(asked_for)
unset(install_static)
unset(static_link_works)
unset(static_link_log)
unset(why)
unset(dll)
unset(found)
unset(folder)
unset(pending)
unset(headers)
unset(imports)
