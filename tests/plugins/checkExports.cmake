# Checks that a plug-in module exports exactly its entries (the line entry, the lines entry, the
# deep entry and the raw entry),
# and (when STRICT is set) that it needs no function from any other library but what the deep
# entry's prepare step uses: MPFR, the C library's allocator and a few functions of libm. The
# line calls use none of them (a test checks their object); the rest are the weak hooks of the
# C start-up files.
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
set(expected
    "_calculateDeepLine;_calculateFractal;_calculateFractalLines;_calculateRawLine;_getName;_prepareDeep;_releaseDeep")
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "${MODULE} exports [${names}], expected exactly [${expected}]")
endif()

if(STRICT)
  execute_process(COMMAND ${NM} -D --undefined-only ${MODULE}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  foreach(line ${lines})
    if(NOT line MATCHES "^ *w " AND
       NOT line MATCHES " U (mpfr_[a-z0-9_]+|malloc|realloc|free|sqrt|hypot|ilogb|fmax)(@|$)")
      message(FATAL_ERROR "${MODULE} needs a function from another library: ${line}")
    endif()
  endforeach()
endif()
message(STATUS "${MODULE}: exports [${names}]")
