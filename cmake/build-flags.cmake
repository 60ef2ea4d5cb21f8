# quendrill_build_flags: what every target of ours is built with (warnings, how the run-time is
# linked, nothing of the build's own path or time in the result), in the dialect of the compiler
# at hand. Include it before the targets are made.
add_library(quendrill_build_flags INTERFACE)

if(MSVC) # MSVC, and clang-cl, which speaks its command line
  target_compile_options(quendrill_build_flags INTERFACE /W4 /permissive-)
  if(QUENDRILL_LINK_STATICALLY)
    set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
  else()
    set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>DLL")
  endif()
else() # GCC and Clang
  target_compile_options(quendrill_build_flags INTERFACE
    -Wall -Wextra -Wpedantic
    # Debug information names the sources relative to the clone, wherever it is.
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
  if(QUENDRILL_LINK_STATICALLY)
    target_link_options(quendrill_build_flags INTERFACE -static)
  endif()
  if(MINGW)
    # Otherwise ld writes the time of the link into the PE header.
    target_link_options(quendrill_build_flags INTERFACE LINKER:--no-insert-timestamp)
  endif()
endif()
