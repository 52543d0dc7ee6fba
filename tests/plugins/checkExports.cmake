# Checks that a plug-in module exports exactly its two entries, and (when STRICT is set) that
# it needs no function from any other library: only the weak hooks of the C start-up files.
# Usage: cmake -DNM=nm -DMODULE=path [-DSTRICT=ON] -P checkExports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names "")
foreach(line ${lines})
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
if(NOT names STREQUAL "_calculateFractal;_getName")
  message(FATAL_ERROR "${MODULE} exports [${names}], expected exactly _calculateFractal and _getName")
endif()

if(STRICT)
  execute_process(COMMAND ${NM} -D --undefined-only ${MODULE}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  foreach(line ${lines})
    if(NOT line MATCHES "^ *w ")
      message(FATAL_ERROR "${MODULE} needs a function from another library: ${line}")
    endif()
  endforeach()
endif()
message(STATUS "${MODULE}: exports [${names}]")
