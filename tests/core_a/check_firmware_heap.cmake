# Fails when a firmware archive still calls the host's allocator, formatter or
# abort/assert hooks after the build routed it to the firmware's own.
# Usage: cmake -DNM=<nm> -DSYMS=<firmware_heap.syms> -P check_firmware_heap.cmake -- <archive>...
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/firmware_symbols.cmake)
routing_table_names(${SYMS} forbidden)
# Entry points the routing table does not rename: calling them would reach
# the host heap, so no firmware code may use them at all.
list(APPEND forbidden memalign valloc pvalloc reallocarray
  _ZnwmSt11align_val_t _ZnamSt11align_val_t
  _ZnwmSt11align_val_tRKSt9nothrow_t _ZnamSt11align_val_tRKSt9nothrow_t
  _ZdlPvSt11align_val_t _ZdaPvSt11align_val_t _ZdlPvmSt11align_val_t _ZdaPvmSt11align_val_t)

archives_after_dashes(archives)

set(failures "")
foreach(archive IN LISTS archives)
  if(NOT EXISTS ${archive})
    message(FATAL_ERROR "${archive} is not built")
  endif()
  execute_process(COMMAND ${NM} --undefined-only --format=posix ${archive}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${archive}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^[^ ]+" symbol "${line}")
    if(symbol AND symbol IN_LIST forbidden)
      list(APPEND failures "${archive}: ${symbol}")
    endif()
  endforeach()
endforeach()
if(failures)
  list(REMOVE_DUPLICATES failures)
  string(REPLACE ";" "\n  " text "${failures}")
  message(FATAL_ERROR "firmware code reaches the host heap or formatter:\n  ${text}")
endif()
list(LENGTH archives count)
message(STATUS "${count} firmware archives use the firmware heap only")
