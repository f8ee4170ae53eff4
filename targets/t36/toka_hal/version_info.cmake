# Writes the build record's texts of the image (commit, branch, origin, build
# date, commit count, dirty state) into a header; run at every build, the
# header only changes when the texts do.
#   cmake -DSOURCE_DIR=<repository> -DOUT=<header> -P version_info.cmake
function(git_text var)
  execute_process(COMMAND git ${ARGN} WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    set(out "")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

git_text(hash rev-parse --short HEAD)
git_text(branch rev-parse --abbrev-ref HEAD)
git_text(count rev-list --count HEAD)
git_text(origin config --get remote.origin.url)
git_text(changes status --porcelain --untracked-files=no)
if(hash STREQUAL "")
  set(hash "unknown")
endif()
if(branch STREQUAL "")
  set(branch "unknown")
endif()
if(count STREQUAL "")
  set(count "0")
endif()
if(origin STREQUAL "")
  set(origin "local")
endif()
if(changes STREQUAL "")
  set(dirty 0)
else()
  set(dirty 1)
endif()
string(TIMESTAMP date "%Y-%m-%d")

set(text "// Generated at build time by version_info.cmake.
#pragma once
#define TOKA_HAL_VERSION_GIT_HASH \"${hash}\"
#define TOKA_HAL_VERSION_GIT_BRANCH \"${branch}\"
#define TOKA_HAL_VERSION_GIT_ORIGIN \"${origin}\"
#define TOKA_HAL_VERSION_BUILD_DATE \"${date}\"
#define TOKA_HAL_VERSION_TEXT \"r${count} (RAM)\"
#define TOKA_HAL_VERSION_DIRTY ${dirty}
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
