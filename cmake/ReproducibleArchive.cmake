# Run by CPack after it has made a package (CPACK_POST_BUILD_SCRIPTS): makes the archive again
# from the same staged files, without what differs between builders. CPack's own archive holds
# the builder's uid and gid, directories as the builder's umask made them, the zip's times in the
# builder's time zone, and the entries in the order the file system lists them. Here the entries
# are sorted by name, owned by 0:0 without names, the directories and programs 0755 and the other
# files 0644, and dated SOURCE_DATE_EPOCH where it is set. CPack then writes the checksum of what
# is here.

cmake_minimum_required(VERSION 3.25)

get_filename_component(toplevel ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY)
get_filename_component(root ${CPACK_TEMPORARY_DIRECTORY} NAME)
list(GET CPACK_PACKAGE_FILES 0 package)
file(REMOVE ${package})

# In UTC, since zip writes each entry's time as local time; in the C locale, so that no builder's
# language or character set reaches the tools.
set(tool_environment ${CMAKE_COMMAND} -E env LC_ALL=C TZ=UTC)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${toplevel} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# One rule for the modes and the times of every entry, whatever the format: the archivers take
# both from the files themselves.
run(${tool_environment} chmod -R u=rwX,go=rX ${root})
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  run(${tool_environment} find ${root}
      -exec touch --no-dereference --date=@$ENV{SOURCE_DATE_EPOCH} {} +)
endif()

if(CPACK_GENERATOR STREQUAL "TGZ")
  run(${tool_environment} tar --create --file=- --format=gnu --sort=name
        --owner=0 --group=0 --numeric-owner ${root}
      COMMAND gzip -9 --no-name OUTPUT_FILE ${package})
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${toplevel}
       ${CPACK_TEMPORARY_DIRECTORY}/*)
  list(APPEND entries ${root})
  list(SORT entries)
  list(JOIN entries "\n" list)
  file(WRITE ${toplevel}/${root}.entries "${list}\n")
  # No extra fields: they would carry the builder's uid and gid.
  run(${tool_environment} zip -q -9 -X -@ ${package} INPUT_FILE ${toplevel}/${root}.entries)
else()
  message(FATAL_ERROR "no reproducible form of a ${CPACK_GENERATOR} package")
endif()
