# quendrill_use_build_flags(TARGET...): gives each target the settings that all of this project's
# targets share, in the dialect of the compiler at hand: C++17 without extensions, the warnings,
# the run-time linked as cmake/QuendrillLinkage.cmake decides, and nothing of the build's own path
# or time in the result. QUENDRILL_SANITIZE adds AddressSanitizer and UndefinedBehaviorSanitizer,
# and QUENDRILL_LINT runs clang-tidy and cppcheck on each source as it compiles.

option(QUENDRILL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer (GCC, Clang)"
       OFF)
option(QUENDRILL_LINT "Run clang-tidy and cppcheck on every C++ source as it compiles" OFF)
include(QuendrillLinkage)

# The oldest Windows that runs the program: Windows 7, the oldest its manifest names. Its header,
# its README for Windows users and the exe test take it from here.
set(quendrill_oldest_windows "Windows 7")
set(quendrill_oldest_windows_major 6)
set(quendrill_oldest_windows_minor 1)

add_library(quendrill_build_flags INTERFACE)
target_compile_features(quendrill_build_flags INTERFACE cxx_std_17)

if(MSVC) # MSVC, and clang-cl, which speaks its command line
  target_compile_options(quendrill_build_flags INTERFACE /W4 /permissive-)
  target_link_options(quendrill_build_flags INTERFACE
    # Otherwise the linker writes the time of the link into the exe.
    /Brepro
    # The linker's defaults, as the MinGW link asks for them below.
    /DYNAMICBASE /NXCOMPAT /TSAWARE
    # Its version is written with two digits after the point.
    /SUBSYSTEM:CONSOLE,${quendrill_oldest_windows_major}.0${quendrill_oldest_windows_minor})
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # A table of the image's handlers, which x86 alone has; an image without any gets NO_SEH.
    target_link_options(quendrill_build_flags INTERFACE /SAFESEH)
  endif()
else() # GCC and Clang
  target_compile_options(quendrill_build_flags INTERFACE
    -Wall -Wextra -Wpedantic
    # Debug information names the sources relative to the clone, wherever it is.
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
  if(quendrill_link_statically)
    target_link_options(quendrill_build_flags INTERFACE -static)
  endif()
  if(QUENDRILL_SANITIZE)
    # Any finding ends the run, so that no test passes past one.
    target_compile_options(quendrill_build_flags INTERFACE
      -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(quendrill_build_flags INTERFACE -fsanitize=address,undefined)
  endif()
  if(MINGW)
    target_link_options(quendrill_build_flags INTERFACE
      # Otherwise ld writes the time of the link into the PE header.
      LINKER:--no-insert-timestamp
      # Windows refuses a program whose header asks for a newer version, plainly, rather than
      # failing on an import it lacks.
      LINKER:--major-os-version=${quendrill_oldest_windows_major}
      LINKER:--minor-os-version=${quendrill_oldest_windows_minor}
      LINKER:--major-subsystem-version=${quendrill_oldest_windows_major}
      LINKER:--minor-subsystem-version=${quendrill_oldest_windows_minor}
      # Asked for rather than left to the binutils' defaults, which older versions lack: a base
      # chosen at random (so the relocations stay), no code run from data, no remapping of the
      # Windows folder for terminal server sessions.
      LINKER:--dynamicbase LINKER:--enable-reloc-section LINKER:--nxcompat LINKER:--tsaware
      # Nothing in the image registers a structured exception handler: 32-bit GCC unwinds C++
      # exceptions by DWARF-2 tables, the run-time meets a crash through
      # SetUnhandledExceptionFilter, and no code addresses %fs:0, where the chain of handlers
      # starts (the exe test disassembles it to show that).
      LINKER:--no-seh)
  endif()
endif()

if(quendrill_link_statically)
  set(quendrill_msvc_runtime "MultiThreaded$<$<CONFIG:Debug>:Debug>")
else()
  set(quendrill_msvc_runtime "MultiThreaded$<$<CONFIG:Debug>:Debug>DLL")
endif()

if(QUENDRILL_LINT)
  find_program(QUENDRILL_CLANG_TIDY clang-tidy)
  find_program(QUENDRILL_CPPCHECK cppcheck)
  if(NOT QUENDRILL_CLANG_TIDY OR NOT QUENDRILL_CPPCHECK)
    message(FATAL_ERROR "The lint build needs clang-tidy and cppcheck. "
                        "On Debian: apt-get install clang-tidy cppcheck; then configure again.")
  endif()
  # The checks are .clang-tidy's and .cppcheck-suppressions' at the root of the tree.
  set(quendrill_clang_tidy ${QUENDRILL_CLANG_TIDY} --quiet)
  set(quendrill_cppcheck ${QUENDRILL_CPPCHECK} --enable=warning,style,performance,portability
      --error-exitcode=1 --inline-suppr --std=c++17 --quiet
      --suppressions-list=${PROJECT_SOURCE_DIR}/.cppcheck-suppressions)
endif()

function(quendrill_use_build_flags)
  foreach(target IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE quendrill_build_flags)
    # None of these is passed on through a link; each target holds its own.
    set_target_properties(${target} PROPERTIES
      CXX_EXTENSIONS OFF MSVC_RUNTIME_LIBRARY "${quendrill_msvc_runtime}")
    if(QUENDRILL_LINT)
      set_target_properties(${target} PROPERTIES
        CXX_CLANG_TIDY "${quendrill_clang_tidy}" CXX_CPPCHECK "${quendrill_cppcheck}")
    endif()
  endforeach()
endfunction()
