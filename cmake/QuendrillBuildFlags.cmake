# quendrill_use_build_flags(TARGET...): builds each target as every target of ours is built
# (C++17 without extensions, warnings, how the run-time is linked, nothing of the build's own path
# or time in the result), in the dialect of the compiler at hand.

add_library(quendrill_build_flags INTERFACE)
target_compile_features(quendrill_build_flags INTERFACE cxx_std_17)

if(MSVC) # MSVC, and clang-cl, which speaks its command line
  target_compile_options(quendrill_build_flags INTERFACE /W4 /permissive-)
  # Otherwise the linker writes the time of the link into the exe.
  target_link_options(quendrill_build_flags INTERFACE /Brepro)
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

if(QUENDRILL_LINK_STATICALLY)
  set(quendrill_msvc_runtime "MultiThreaded$<$<CONFIG:Debug>:Debug>")
else()
  set(quendrill_msvc_runtime "MultiThreaded$<$<CONFIG:Debug>:Debug>DLL")
endif()

function(quendrill_use_build_flags)
  foreach(target IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE quendrill_build_flags)
    # Neither is passed on through a link; each target holds its own.
    set_target_properties(${target} PROPERTIES
      CXX_EXTENSIONS OFF MSVC_RUNTIME_LIBRARY "${quendrill_msvc_runtime}")
  endforeach()
endfunction()
