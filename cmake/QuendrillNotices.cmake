# quendrill_add_notices(TARGET SOURCE_ARCHIVE): THIRD-PARTY-NOTICES.txt for the third-party code
# linked into TARGET, whose source a release offers as SOURCE_ARCHIVE. cmake/ThirdPartyNotices.cmake
# makes it from the linker's map and the host's package database. Sets quendrill_notices to the
# file, and quendrill_notices_missing to why no notices can be gathered (empty where they can).
#
# Each configure decides anew whether they can be gathered, and says so in one line where they
# cannot: a linker that writes no map (macOS's takes no -Map) or a host without dpkg's database
# (Fedora, Arch, Alpine) gives a notices file that says why instead of naming libraries that no
# package seems to own. QUENDRILL_REQUIRE_NOTICES=ON, which a release asks for, fails the
# configure there instead: every release carries its notices.

include(CheckLinkerFlag)

option(QUENDRILL_REQUIRE_NOTICES
       "Fail the configure where the third-party notices cannot be gathered" OFF)

function(quendrill_add_notices target source_archive)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    set(notices ${PROJECT_BINARY_DIR}/$<CONFIG>/THIRD-PARTY-NOTICES.txt)
  else()
    set(notices ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)
  endif()

  set(missing)
  # The linker may have changed since the last configure, whose answer the cache would keep.
  unset(quendrill_linker_writes_map CACHE)
  check_linker_flag(CXX "LINKER:-Map=${PROJECT_BINARY_DIR}/CMakeFiles/map-probe.map"
                    quendrill_linker_writes_map)
  find_program(dpkg_query dpkg-query NO_CACHE)
  if(NOT quendrill_linker_writes_map)
    set(missing "the linker takes no -Map, so no map names what it links in")
  elseif(NOT dpkg_query)
    set(missing "this host has no dpkg-query, which tells the package of each library")
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
                            ${dpkg_query} --show --showformat=\${Package}\\n
                    RESULT_VARIABLE failed OUTPUT_VARIABLE installed ERROR_QUIET)
    if(failed OR installed STREQUAL "")
      set(missing "dpkg-query finds no installed package on this host")
    endif()
  endif()

  set(map $<TARGET_FILE:${target}>.map)
  if(missing)
    if(QUENDRILL_REQUIRE_NOTICES)
      message(FATAL_ERROR "QUENDRILL_REQUIRE_NOTICES=ON, but the third-party notices cannot be "
                          "gathered here: ${missing}. Every release carries them.")
    endif()
    message(STATUS "No third-party notices are gathered: ${missing}")
  else()
    target_link_options(${target} PRIVATE LINKER:-Map=${map})
    set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER
      ${CMAKE_COMMAND} -P ${PROJECT_SOURCE_DIR}/cmake/LinkTrace.cmake --)
  endif()

  # cmake/ThirdPartyNotices.cmake says when they are made again. They lie where the program
  # does, which no target's name may give an OUTPUT.
  set(script ${PROJECT_SOURCE_DIR}/cmake/ThirdPartyNotices.cmake)
  add_custom_command(OUTPUT ${notices}
    COMMAND ${CMAKE_COMMAND} -DMAP=${map} -DNOTICES=${notices} -DMISSING=${missing}
            -DDPKG_QUERY=${dpkg_query}
            -DPROJECT_NAME=${PROJECT_NAME} -DPROJECT_VERSION=${PROJECT_VERSION}
            "-DOWN_FOLDERS=${PROJECT_SOURCE_DIR};${PROJECT_BINARY_DIR}"
            -DSOURCE_ARCHIVE=${source_archive} -DCRLF=${WIN32}
            -P ${script}
    DEPENDS ${target} ${script} ${PROJECT_SOURCE_DIR}/cmake/THIRD-PARTY-NOTICES.txt.in
            ${PROJECT_SOURCE_DIR}/cmake/glibc-terms.txt.in
    VERBATIM)
  add_custom_target(notices ALL DEPENDS ${notices})
  set(quendrill_notices ${notices} PARENT_SCOPE)
  set(quendrill_notices_missing ${missing} PARENT_SCOPE)
endfunction()
