# The target source_archive (cmake -P at build time): the project's source as committed, for a
# user who wants to build the program again, such as to link it with another C library.
#
#   cmake -DSOURCE=DIR -DARCHIVE=FILE -DPREFIX=NAME/ -P SourceArchive.cmake
#
# Made from the commit checked out, never from the work tree, with nothing of the builder's but
# the commit: git dates each entry by the commit and gives it 0644, or 0755 where git keeps the
# file as executable. The archive is made in a bare repository of its own that borrows the
# clone's objects, so that neither the clone's configuration nor its info/attributes reach it,
# nor the builder's global and system configuration, nor their attributes files: the default
# $XDG_CONFIG_HOME/git/attributes (~/.config/git/attributes), which git reads even without a
# global configuration, and /etc/gitattributes (tar.umask would change those modes, and an
# export-ignore the files); gzip leaves out the name and time of its input. FILE.sha256 gets its
# checksum, as CPack writes one for a package.

cmake_minimum_required(VERSION 3.25)

get_filename_component(folder ${ARCHIVE} DIRECTORY)
get_filename_component(name ${ARCHIVE} NAME)
string(REGEX REPLACE "\\.gz$" "" tarball ${ARCHIVE})
file(MAKE_DIRECTORY ${folder})
set(git ${CMAKE_COMMAND} -E env GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
        GIT_ATTR_NOSYSTEM=1 git -c core.attributesFile=/dev/null)
execute_process(COMMAND ${git} -C ${SOURCE} rev-parse HEAD --git-common-dir
                OUTPUT_VARIABLE parsed OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" parsed "${parsed}")
list(GET parsed 0 commit)
list(GET parsed 1 common)
get_filename_component(objects ${common}/objects ABSOLUTE BASE_DIR ${SOURCE})
set(repository ${folder}/source-archive.git)
file(REMOVE_RECURSE ${repository})
execute_process(COMMAND ${git} init --quiet --bare ${repository} COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${repository}/objects/info/alternates "${objects}\n")
execute_process(COMMAND ${git} --git-dir=${repository} -c tar.umask=0022
                        archive --format=tar --prefix=${PREFIX} --output=${tarball} ${commit}
                RESULT_VARIABLE failed)
file(REMOVE_RECURSE ${repository})
if(failed)
  message(FATAL_ERROR "git archive of ${commit} failed")
endif()
execute_process(COMMAND gzip -9 --no-name --force ${tarball} COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 ${ARCHIVE} checksum)
file(WRITE ${ARCHIVE}.sha256 "${checksum}  ${name}\n")
