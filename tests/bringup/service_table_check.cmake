# Configures the small project of service_table_project once with every
# service and start hook defined, which must pass and list them all in start
# order, and once per entry with that entry missing, which must fail naming it.
# Arguments: MODULE, PROJECT_DIR, WORK_DIR, GENERATOR, CXX_COMPILER.
include(${MODULE})

function(configure omit result output)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK_DIR} -G ${GENERATOR}
            -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DVORNEL_MODULE=${MODULE} -DOMIT=${omit}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result} ${status} PARENT_SCOPE)
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(failures "")

configure(none status output)
if(NOT status EQUAL 0)
  list(APPEND failures "the full table does not configure:\n${output}")
else()
  file(READ ${WORK_DIR}/vornel_service_table.cpp table)
  set(order "")
  foreach(row IN LISTS VORNEL_KNOWN_SERVICES VORNEL_KNOWN_HOOKS)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 entry)
    string(APPEND order "[{]${entry}, .*")
  endforeach()
  if(NOT table MATCHES "${order}")
    list(APPEND failures "the full table does not list every entry in start order:\n${table}")
  endif()
endif()

foreach(row IN LISTS VORNEL_KNOWN_SERVICES VORNEL_KNOWN_HOOKS)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 entry)
  list(LENGTH fields field_count)
  if(field_count EQUAL 4)
    list(GET fields 1 name)
    set(expected "service ${entry} (${name})")
  else()
    set(expected "start hook ${entry}")
  endif()
  configure(${entry} status output)
  string(REGEX REPLACE "[ \n]+" " " flat "${output}")
  string(FIND "${flat}" "The image's service table is incomplete: no firmware library defines ${expected}"
         found)
  if(status EQUAL 0)
    list(APPEND failures "a table without ${entry} configures")
  elseif(found EQUAL -1)
    list(APPEND failures "a table without ${entry} fails without naming it:\n${output}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
