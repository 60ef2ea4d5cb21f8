# The target manual_page (cmake -P at each build): the manual page, from its template, naming the
# version and a date that is the same whoever builds the same source.
#
#   cmake -DTEMPLATE=FILE -DPAGE=FILE -DVERSION=X.Y -DSOURCE=DIR -P ManualPage.cmake
#
# The date is SOURCE_DATE_EPOCH's where that is set, as the packages' times are
# (ReproducibleArchive.cmake), and a release sets it to the commit's time. Else, where SOURCE is
# the top of a clone, the commit's time. Else, as in the source archive, which has no .git, the
# template's time: git archive dates each entry by the commit, and tar keeps that time as it
# unpacks, so that the archive's page gets the commit's date too, on every builder. It runs at
# each build, so that the date follows the commit checked out without a configure; the page is
# written only when it changes.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -c safe.directory=${SOURCE} -C ${SOURCE} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE outside)
  file(REAL_PATH ${SOURCE} source)
  if(NOT outside AND top STREQUAL source)
    execute_process(COMMAND git -c safe.directory=${SOURCE} -C ${SOURCE} log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
  else()
    file(TIMESTAMP ${TEMPLATE} epoch %s UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
# string(TIMESTAMP) tells SOURCE_DATE_EPOCH's time, in place of the clock's.
string(TIMESTAMP date %Y-%m-%d UTC)
configure_file(${TEMPLATE} ${PAGE} @ONLY)
