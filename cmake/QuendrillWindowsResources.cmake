# quendrill_add_windows_resources(TARGET): gives a Windows program its version information and
# its application manifest, both made from the project's version.

function(quendrill_add_windows_resources target)
  # Windows wants four numbers where the project may give fewer; the missing ones are 0.
  set(version_numbers ${PROJECT_VERSION_MAJOR})
  foreach(part MINOR PATCH TWEAK)
    if(PROJECT_VERSION_${part} STREQUAL "")
      string(APPEND version_numbers ",0")
    else()
      string(APPEND version_numbers ",${PROJECT_VERSION_${part}}")
    endif()
  endforeach()
  string(REPLACE "," "." manifest_version "${version_numbers}")

  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  set(manifest ${folder}/${target}.manifest)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/application.manifest.in ${manifest} @ONLY)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/resources.rc.in ${folder}/resources.rc @ONLY)
  target_sources(${target} PRIVATE ${folder}/resources.rc)
  # The resource file may change only in the manifest it names.
  set_property(SOURCE ${folder}/resources.rc APPEND PROPERTY OBJECT_DEPENDS ${manifest})
  if(MSVC)
    # The manifest is in the resources; MSVC's linker would add a second one of its own.
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  endif()
endfunction()
