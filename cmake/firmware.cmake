# Firmware code is built with t36_firmware_library(). On the host, every such
# library has its calls to the C and C++ allocators (and the formatter and
# abort/assert hooks) renamed to the firmware's own implementations, so a new
# firmware file cannot reach the host heap by accident. Host code (device
# models, tests, tools) is built with plain add_library/add_executable.

set(T36_FIRMWARE_SYMS ${CMAKE_CURRENT_LIST_DIR}/firmware_heap.syms)
find_program(T36_OBJCOPY objcopy REQUIRED)

set(T36_FIRMWARE_FLAGS -fno-exceptions -fno-rtti
    -fno-builtin-malloc -fno-builtin-calloc -fno-builtin-realloc -fno-builtin-free
    -fno-builtin-strdup -fno-builtin-printf -fno-builtin-sprintf -fno-builtin-snprintf
    -fno-builtin-vsnprintf)

function(t36_firmware_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${T36_FIRMWARE_FLAGS}>
                                         $<$<COMPILE_LANGUAGE:C>:-fno-builtin>)
  target_compile_definitions(${name} PRIVATE T36_FIRMWARE=1)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${T36_OBJCOPY} --redefine-syms=${T36_FIRMWARE_SYMS} $<TARGET_FILE:${name}>
    COMMENT "Routing ${name} to the firmware heap")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${T36_FIRMWARE_SYMS})
endfunction()

# Adds a GoogleTest executable registered with CTest under a subsystem label.
function(t36_test name label)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT 900)
endfunction()

# Adds every folder below `dir` that has a CMakeLists.txt (not searching inside
# an added folder), in sorted order.
function(t36_add_areas dir)
  if(NOT IS_DIRECTORY ${dir})
    return()
  endif()
  # A root that has a CMakeLists.txt of its own (core_libs) is one area.
  if(EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      if(EXISTS ${child}/CMakeLists.txt)
        add_subdirectory(${child})
      else()
        t36_add_areas(${child})
      endif()
    endif()
  endforeach()
endfunction()

# A libFuzzer target, built only with T36_FUZZ=ON, run briefly by CTest (label fuzz).
if(NOT TARGET fuzz_all)
  add_custom_target(fuzz_all)
endif()
function(t36_fuzz name)
  if(NOT T36_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  add_dependencies(fuzz_all ${name})
  add_test(NAME ${name} COMMAND ${name} -max_total_time=20 -rss_limit_mb=2048)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
