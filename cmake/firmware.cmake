# Firmware code is built with t36_firmware_library(). Every such library has
# its calls to the C and C++ allocators (and the formatter and abort/assert
# hooks) renamed to the firmware's own implementations, so a new firmware file
# cannot reach the host heap by accident, nor the C library's heap on the
# device. Host code (device models, tests, tools) is built with plain
# add_library/add_executable.

set(T36_FIRMWARE_SYMS ${CMAKE_CURRENT_LIST_DIR}/firmware_heap.syms)
# On the device: the C names, the 32-bit C++ allocator names, newlib's assert
# and the pseudo-random generator (newlib's pulls in its heap and stdio).
if(NOT T36_HOST)
  set(T36_FIRMWARE_SYMS ${CMAKE_CURRENT_LIST_DIR}/firmware_target.syms)
endif()
if(T36_HOST)
  find_program(T36_OBJCOPY objcopy REQUIRED)
else()
  set(T36_OBJCOPY ${CMAKE_OBJCOPY})
endif()

# On the host the heavy routines (cmake/firmware_costs.syms) are routed to the
# virtual board's cost wrappers (targets/sim/cpu/costs), which charge what
# they would take on the device's Cortex-M33.
set(T36_FIRMWARE_COSTS ${CMAKE_CURRENT_LIST_DIR}/firmware_costs.syms)
if(T36_HOST)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()

set(T36_FIRMWARE_FLAGS -fno-exceptions -fno-rtti
    -fno-builtin-malloc -fno-builtin-calloc -fno-builtin-realloc -fno-builtin-free
    -fno-builtin-strdup -fno-builtin-printf -fno-builtin-sprintf -fno-builtin-snprintf
    -fno-builtin-vsnprintf)

# On the host the block routines stay calls however the build optimises
# (explicit calls, and block copies and fills the compiler makes itself), so
# that what their cost wrappers charge is the same in every build type.
set(T36_FIRMWARE_HOST_BLOCK_FLAGS "")
if(T36_HOST)
  set(T36_FIRMWARE_HOST_BLOCK_FLAGS -fno-builtin-memcpy -fno-builtin-memmove -fno-builtin-memset)
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-mstringop-strategy=libcall T36_HAS_STRINGOP_LIBCALL)
  if(T36_HAS_STRINGOP_LIBCALL)
    list(APPEND T36_FIRMWARE_HOST_BLOCK_FLAGS -mstringop-strategy=libcall)
  endif()
endif()

function(t36_firmware_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${T36_FIRMWARE_FLAGS}>
                                         $<$<COMPILE_LANGUAGE:C>:-fno-builtin>
                                         ${T36_FIRMWARE_HOST_BLOCK_FLAGS})
  target_compile_definitions(${name} PRIVATE T36_FIRMWARE=1)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${T36_OBJCOPY} --redefine-syms=${T36_FIRMWARE_SYMS} $<TARGET_FILE:${name}>
    COMMENT "Routing ${name} to the firmware heap")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${T36_FIRMWARE_SYMS})
  if(T36_HOST)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/firmware_costs.py ${T36_FIRMWARE_COSTS}
              $<TARGET_FILE:${name}> ${CMAKE_NM} ${T36_OBJCOPY} ${CMAKE_AR}
      COMMENT "Routing ${name}'s heavy routines to their costs")
    # An archive's routing is redone only when it is archived again: a new
    # routine in the table rebuilds the archives' objects.
    set_property(SOURCE ${ARGN} APPEND PROPERTY OBJECT_DEPENDS ${T36_FIRMWARE_COSTS})
    target_link_libraries(${name} PUBLIC t36_sim_costs)
  endif()
  # The archive as its build finished it, published whole (copied, then
  # renamed) as <archive>.routed for the routing tests: while a build remakes
  # an archive it is first absent, then not yet routed, which a test reading it
  # at that moment would take for a fault.
  set(routed $<TARGET_FILE:${name}>.routed)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${name}> ${routed}.part
    COMMAND ${CMAKE_COMMAND} -E rename ${routed}.part ${routed}
    COMMENT "Publishing ${name} as routed")
  set_property(TARGET ${name} APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${routed})
endfunction()

# Adds a GoogleTest executable registered with CTest under a subsystem label.
function(t36_test name label)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT 900)
endfunction()

# Whether the area at `dir` belongs to this build (host or target), or holds
# one further down.
function(t36_area_wanted dir result)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  foreach(area IN LISTS T36_TARGET_ONLY_AREAS)
    if(rel STREQUAL area OR rel MATCHES "^${area}/")
      if(T36_HOST)
        set(${result} OFF PARENT_SCOPE)
      else()
        set(${result} ON PARENT_SCOPE)
      endif()
      return()
    endif()
    if(NOT T36_HOST AND area MATCHES "^${rel}/")
      set(${result} ON PARENT_SCOPE)  # a target area lies below
      return()
    endif()
  endforeach()
  if(NOT T36_HOST)
    foreach(area IN LISTS T36_HOST_ONLY_AREAS)
      if(rel STREQUAL area OR rel MATCHES "^${area}/")
        set(${result} OFF PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endif()
  set(${result} ON PARENT_SCOPE)
endfunction()

# Adds every folder below `dir` that has a CMakeLists.txt (not searching inside
# an added folder), in sorted order.
function(t36_add_areas dir)
  if(NOT IS_DIRECTORY ${dir})
    return()
  endif()
  t36_area_wanted(${dir} wanted)
  if(NOT wanted)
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
      t36_add_areas(${child})
    endif()
  endforeach()
endfunction()

# A libFuzzer target, built only with T36_FUZZ=ON, run briefly by CTest (label fuzz).
# It starts from its committed seed corpus, seeds/<name>/ beside its
# CMakeLists.txt (real files made by our tools and the peers, see
# fuzz/make_seeds.sh); what it finds goes to the build folder, never into
# the seeds.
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
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
  if(NOT IS_DIRECTORY ${seeds})
    set(seeds "")
  endif()
  add_test(NAME ${name} COMMAND ${name} ${corpus} ${seeds} -max_total_time=20 -rss_limit_mb=2048)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# Registers a Google Benchmark executable with CTest (label benchmark). A run
# in which any benchmark reports an error ("ERROR OCCURRED", from
# SkipWithError) fails its test, although the program exits with 0.
#   t36_benchmark_test(name [TIMEOUT seconds] [ARGS arg...])
function(t36_benchmark_test name)
  cmake_parse_arguments(PARSE_ARGV 1 BENCH "" "TIMEOUT" "ARGS")
  add_test(NAME ${name} COMMAND ${name} ${BENCH_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS benchmark FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
  if(BENCH_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${BENCH_TIMEOUT})
  endif()
endfunction()
