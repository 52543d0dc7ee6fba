# Checks that an object file needs no symbol from anywhere else: the deep entry's line call must
# call no library function (no libm, no memset or memcpy emitted by the compiler), since a kill
# may end its thread at any instruction.
# With ALLOW, a regular expression, the names it matches are allowed (the objects' calls of one
# another).
# Usage: cmake -DNM=nm -DOBJECTS=a.o;b.o [-DALLOW=regex] -P checkNoImports.cmake
foreach(object ${OBJECTS})
  execute_process(COMMAND ${NM} --undefined-only ${object}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${object}")
  endif()
  if(DEFINED ALLOW)
    string(REGEX MATCHALL "[^\n]+" lines "${out}")
    set(out "")
    foreach(line ${lines})
      string(REGEX REPLACE "^.* " "" name "${line}")
      if(NOT name MATCHES "${ALLOW}")
        string(APPEND out "${line}\n")
      endif()
    endforeach()
  endif()
  string(STRIP "${out}" out)
  if(NOT out STREQUAL "")
    message(FATAL_ERROR "${object} needs symbols from elsewhere:\n${out}")
  endif()
  message(STATUS "${object}: needs nothing")
endforeach()
