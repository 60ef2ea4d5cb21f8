# Run at build time (cmake -P) whenever the program is linked again, or this script or a template
# changes: gathers the notices of the third-party code linked into it from the link itself, so
# that no library can be linked in without its notice.
#
#   cmake -DMAP=FILE -DNOTICES=FILE -DDPKG_QUERY=PROGRAM -DMISSING=WHY -DPROJECT_NAME=...
#         -DPROJECT_VERSION=... -DOWN_FOLDERS=DIR;DIR -DSOURCE_ARCHIVE=NAME -DCRLF=ON|OFF
#         -P ThirdPartyNotices.cmake
#
# Where the configure found that they cannot be gathered, MISSING says why, and so does the text.
# Otherwise the linker's map (-Map) names each archive member and each object it linked in. Each
# library outside OWN_FOLDERS (the project's own) is looked up by DPKG_QUERY among Debian's
# installed packages, and the text holds the copyright file of each package found, with every
# licence text that those files name in Debian's common-licenses folder, which a user of the
# program does not have. A library that no package owns is listed as such, and the notices test
# fails on it. With CRLF the text has Windows line ends and, if it holds anything but ASCII, a
# byte order mark, without which Notepad before Windows 10 does not read UTF-8.

cmake_minimum_required(VERSION 3.25)

# Writes the text with the line ends and the mark that CRLF asks for.
function(write_notices text)
  if(CRLF)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    if(NOT text MATCHES "^[\t\r\n -~]*$")
      string(ASCII 239 187 191 byte_order_mark)
      string(PREPEND text "${byte_order_mark}")
    endif()
  endif()
  file(WRITE ${NOTICES} "${text}")
endfunction()

if(MISSING)
  write_notices("Third-party notices for ${PROJECT_NAME} ${PROJECT_VERSION}

The program in this package has code of other projects linked into it: the
run-time libraries of its compiler and of its system. Their notices were not
gathered for this build:
${MISSING}.
")
  return()
endif()

# Archive members are listed at the start of the map, before the input sections it discarded;
# objects given to the linker whole are loaded by name.
file(READ ${MAP} map)
string(FIND "${map}" "\nDiscarded input sections" end)
string(SUBSTRING "${map}" 0 ${end} members)
string(REGEX MATCHALL "\n[^ \t\n(]+\\(" archives "\n${members}")
file(STRINGS ${MAP} objects REGEX "^LOAD [^ ]+\\.o$")
set(libraries)
foreach(entry IN LISTS archives objects)
  string(REGEX REPLACE "^\n|\\($|^LOAD " "" path "${entry}")
  cmake_path(NORMAL_PATH path)
  set(own FALSE)
  foreach(folder IN LISTS OWN_FOLDERS)
    cmake_path(IS_PREFIX folder "${path}" NORMALIZE own_here)
    if(own_here)
      set(own TRUE)
    endif()
  endforeach()
  cmake_path(IS_ABSOLUTE path absolute)
  if(absolute AND NOT own)
    list(APPEND libraries ${path})
  endif()
endforeach()
list(REMOVE_DUPLICATES libraries)
list(SORT libraries)

# Messages in English, whatever the builder's locale.
set(query ${CMAKE_COMMAND} -E env LC_ALL=C ${DPKG_QUERY})

# Each library by its path, or else the file it leads to, owned by one package alone. One query
# for all: each costs a read of dpkg's whole database. It prints "PACKAGE[:ARCH]: PATH" for each
# path one package owns, and says nothing for a path no package owns.
set(candidates)
foreach(library IN LISTS libraries)
  file(REAL_PATH ${library} real_of_${library})
  list(APPEND candidates ${library} ${real_of_${library}})
endforeach()
set(owners)
if(candidates)
  execute_process(COMMAND ${query} --search ${candidates} OUTPUT_VARIABLE owners ERROR_QUIET)
endif()
string(REPLACE "\n" ";" owners "${owners}")
foreach(owner IN LISTS owners)
  if(owner MATCHES "^([^:, ]+)(:[^:, ]+)?: (.+)$")
    set(owner_of_${CMAKE_MATCH_3} ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
  endif()
endforeach()

set(listing)
set(packages)
foreach(library IN LISTS libraries)
  set(package)
  foreach(candidate IN ITEMS ${library} ${real_of_${library}})
    if(DEFINED owner_of_${candidate})
      set(package ${owner_of_${candidate}})
      break()
    endif()
  endforeach()
  if(package)
    execute_process(
      COMMAND ${query} --show "--showformat=\${Version} \${source:Package} \${source:Version}"
              ${package}
      OUTPUT_VARIABLE versions COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(versions)
    list(GET versions 0 version)
    list(GET versions 1 source_package)
    list(GET versions 2 source_version)
    string(APPEND listing "  ${library}\n      from the Debian package ${package} ${version}"
                          " (source package ${source_package} ${source_version})\n")
    list(APPEND packages ${package})
    # The LGPL's terms for a program linked with the C library itself; the start-up objects and
    # libc_nonshared.a, which a shared link takes too, carry an exception for any program.
    if(source_package STREQUAL "glibc" AND library MATCHES "/libc\\.a$")
      set(glibc_source_version ${source_version})
    endif()
  else()
    string(APPEND listing "  ${library}\n      owned by no Debian package: NO NOTICE GATHERED\n")
  endif()
endforeach()
list(REMOVE_DUPLICATES packages)

# Packages of one source often share one copyright file.
set(copyrights)
foreach(package IN LISTS packages)
  string(REGEX REPLACE ":.*" "" name ${package})
  file(REAL_PATH /usr/share/doc/${name}/copyright copyright)
  list(APPEND copyrights ${copyright})
  list(APPEND packages_of_${copyright} ${package})
endforeach()
list(REMOVE_DUPLICATES copyrights)

set(notices)
set(licences)
foreach(copyright IN LISTS copyrights)
  file(READ ${copyright} text)
  list(JOIN packages_of_${copyright} ", " names)
  string(APPEND notices "\n\n==== The notices of ${names}, as Debian gives them in ${copyright}\n\n"
                        "${text}")
  string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+-]" named "${text}")
  foreach(licence IN LISTS named)
    if(EXISTS ${licence})
      file(REAL_PATH ${licence} licence)
      list(APPEND licences ${licence})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES licences)
list(SORT licences)
foreach(licence IN LISTS licences)
  file(READ ${licence} text)
  string(APPEND notices "\n\n==== The licence text ${licence}\n\n${text}")
endforeach()

set(glibc_terms)
if(DEFINED glibc_source_version)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/glibc-terms.txt.in glibc_terms)
  string(CONFIGURE "${glibc_terms}" glibc_terms @ONLY)
endif()
file(READ ${CMAKE_CURRENT_LIST_DIR}/THIRD-PARTY-NOTICES.txt.in text)
string(CONFIGURE "${text}" text @ONLY)
write_notices("${text}")
