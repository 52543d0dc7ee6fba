# cmake -DREADELF=... -DMODULE=... -P checkNoExceptionTables.cmake
# Fails when the module has unwind entries with an exception table (an "L" in the augmentation of
# a CIE) or has no unwind tables at all: a kill inside the module unwinds through its frames.
execute_process(COMMAND ${READELF} --debug-dump=frames ${MODULE}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${MODULE}")
endif()
string(REGEX MATCHALL "Augmentation: +\"[^\"]*\"" augmentations "${out}")
if(NOT augmentations)
  message(FATAL_ERROR "${MODULE} has no unwind tables")
endif()
foreach(a ${augmentations})
  if(a MATCHES "\"z[^\"]*L")
    message(FATAL_ERROR "${MODULE} has an exception table (${a}): build it with -fno-exceptions "
                        "and without objects that need destruction in its line entry")
  endif()
endforeach()
message(STATUS "${MODULE}: unwind tables, no exception table")
