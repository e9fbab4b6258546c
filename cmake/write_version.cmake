cmake_minimum_required(VERSION 3.25)
# cmake -DSOURCE_DIR=... -DOUT_DIR=... -DVERSION=x.y.z -P write_version.cmake
#
# Writes OUT_DIR/version.h (the version as the programs print it, and the revision) and
# OUT_DIR/revision (the number of commits and the revision, one a line, for the package version).
# The revision is the commit's 12-digit hash, with "-dirty" when tracked files differ from it; it is
# empty outside a git checkout. A file is rewritten only when its content changes, so an unchanged
# revision rebuilds nothing.
set(S7_VERSION_TEXT "v${VERSION}")
set(S7_REVISION "")
set(S7_COMMITS "")

find_package(Git QUIET)
if(GIT_FOUND)
  # Only the checkout of these sources counts, not one that merely contains them.
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(rc EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE S7_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-list --count HEAD
                    OUTPUT_VARIABLE S7_COMMITS OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes ERROR_QUIET)
    if(S7_REVISION AND NOT changes STREQUAL "")
      string(APPEND S7_REVISION "-dirty")
    endif()
  endif()
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${OUT_DIR}/version.h @ONLY)
file(CONFIGURE OUTPUT ${OUT_DIR}/revision CONTENT "@S7_COMMITS@\n@S7_REVISION@\n" @ONLY)
