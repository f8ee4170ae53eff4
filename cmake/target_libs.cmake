# cJSON and zlib's inflate for the device, compiled from Debian's source
# packages (scripts/deps.sh unpacks them into T36_SOURCE_CACHE; they are never
# part of this tree). They are firmware libraries, so their allocations go to
# the system heap like everyone else's.
set(T36_SOURCE_CACHE "$ENV{T36_SOURCE_CACHE}")
if(NOT T36_SOURCE_CACHE)
  set(T36_SOURCE_CACHE /tmp/t36-src-cache)
endif()
set(T36_CJSON_SOURCE ${T36_SOURCE_CACHE}/cjson)
set(T36_ZLIB_SOURCE ${T36_SOURCE_CACHE}/zlib)
foreach(file ${T36_CJSON_SOURCE}/cJSON.c ${T36_ZLIB_SOURCE}/inflate.c)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: run scripts/deps.sh (it unpacks Debian's cjson and "
                        "zlib source packages into ${T36_SOURCE_CACHE})")
  endif()
endforeach()

# cJSON is included as <cjson/cJSON.h>, as from the Debian package.
set(T36_CJSON_INCLUDE_DIR ${CMAKE_BINARY_DIR}/target_libs/include)
file(MAKE_DIRECTORY ${T36_CJSON_INCLUDE_DIR}/cjson)
configure_file(${T36_CJSON_SOURCE}/cJSON.h ${T36_CJSON_INCLUDE_DIR}/cjson/cJSON.h COPYONLY)

if(NOT TARGET t36_cjson)
  t36_firmware_library(t36_cjson ${T36_CJSON_SOURCE}/cJSON.c)
  target_include_directories(t36_cjson PUBLIC ${T36_CJSON_INCLUDE_DIR})
  # Their own code, their own warnings.
  target_compile_options(t36_cjson PRIVATE -w)
  # Its number conversions are the firmware's (newlib's strtod allocates from
  # the C library's heap, sscanf brings in stdio).
  add_custom_command(TARGET t36_cjson POST_BUILD
    COMMAND ${T36_OBJCOPY} --redefine-sym strtod=fw_strtod --redefine-sym sscanf=fw_sscanf
            $<TARGET_FILE:t36_cjson>
    COMMENT "cJSON's number conversions")

  t36_firmware_library(t36_zlib
    ${T36_ZLIB_SOURCE}/inflate.c ${T36_ZLIB_SOURCE}/inftrees.c ${T36_ZLIB_SOURCE}/inffast.c
    ${T36_ZLIB_SOURCE}/adler32.c ${T36_ZLIB_SOURCE}/crc32.c ${T36_ZLIB_SOURCE}/zutil.c)
  target_include_directories(t36_zlib PUBLIC ${T36_ZLIB_SOURCE})
  target_compile_options(t36_zlib PRIVATE -w)
endif()
