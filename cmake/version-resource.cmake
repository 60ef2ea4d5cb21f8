# quendrill_version_resource: the Windows version resource, made from the project's version.
# Windows wants four numbers where the project may give fewer; the missing ones are 0.
set(quendrill_version_numbers ${PROJECT_VERSION_MAJOR})
foreach(part MINOR PATCH TWEAK)
  if(PROJECT_VERSION_${part} STREQUAL "")
    string(APPEND quendrill_version_numbers ",0")
  else()
    string(APPEND quendrill_version_numbers ",${PROJECT_VERSION_${part}}")
  endif()
endforeach()
set(quendrill_version_resource ${PROJECT_BINARY_DIR}/version.rc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.rc.in ${quendrill_version_resource} @ONLY)
