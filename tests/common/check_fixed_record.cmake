# Fails when a test or benchmark image carries the image's real build record:
# its texts (branch, revision, dirty mark) are on the console at start-up and
# would move the image's virtual times from one build to the next.
#   cmake -P check_fixed_record.cmake -- <image>...
set(images "")
set(seen_separator OFF)
foreach(i RANGE ${CMAKE_ARGC})
  if(seen_separator)
    list(APPEND images "${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
    set(seen_separator ON)
  endif()
endforeach()
list(FILTER images EXCLUDE REGEX "^$")
set(bad "")
foreach(image IN LISTS images)
  # The fixed record carries its origin text; an image with another record
  # names the record's symbol.
  file(STRINGS ${image} fixed LIMIT_COUNT 1 REGEX "^fixed-build-record$")
  if(NOT fixed)
    file(STRINGS ${image} record LIMIT_COUNT 1 REGEX "toka_hal_build_record")
    if(record)
      list(APPEND bad ${image})
    endif()
  endif()
endforeach()
list(LENGTH images n)
if(bad)
  string(REPLACE ";" "\n  " bad "${bad}")
  message(FATAL_ERROR "images with the real build record (link t36_fixed_build_record):\n  ${bad}")
endif()
message(STATUS "${n} images checked")
