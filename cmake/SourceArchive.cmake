# The target source_archive (cmake -P at build time): the project's source as committed, for a
# user who wants to build the program again, such as to link it with another C library.
#
#   cmake -DSOURCE=DIR -DARCHIVE=FILE -DPREFIX=NAME/ -P SourceArchive.cmake
#
# Made from the commit checked out, never from the work tree, and the same bytes whoever makes it:
# git dates each entry by the commit and gives it 0644, or 0755 where git keeps the file as
# executable, reading no configuration of the builder's (tar.umask would change those modes, and
# core.autocrlf the files' line ends); gzip leaves out the name and time of its input.
# FILE.sha256 gets its checksum, as CPack writes one for a package.

cmake_minimum_required(VERSION 3.25)

get_filename_component(folder ${ARCHIVE} DIRECTORY)
get_filename_component(name ${ARCHIVE} NAME)
string(REGEX REPLACE "\\.gz$" "" tarball ${ARCHIVE})
file(MAKE_DIRECTORY ${folder})
execute_process(COMMAND ${CMAKE_COMMAND} -E env GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
                        git -C ${SOURCE} -c tar.umask=0022 -c core.autocrlf=false -c core.eol=lf
                        archive --format=tar --prefix=${PREFIX} --output=${tarball} HEAD
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9 --no-name --force ${tarball} COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 ${ARCHIVE} checksum)
file(WRITE ${ARCHIVE}.sha256 "${checksum}  ${name}\n")
