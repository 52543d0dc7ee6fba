# cmake -DOBJDUMP=... -DLIBRARY=... -P checkKillableStretch.cmake
# Fails when the code that runs while a kill may act (DosCallKillable, the kill signal's handler
# and the thread's end) calls anything but the few functions the kill design expects. A call into
# a sanitizer's run time there (an instrumented atomic, say) would be unwound out of with the run
# time's locks held, and the next thread that needs them would wait forever.
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn -C ${LIBRARY}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}")
endif()
string(REPLACE ";" "," out "${out}")
string(REPLACE "\n" ";" lines "${out}")
# Also allowed: the sanitizers' reports that end the process (an error found there never
# returns), and AddressSanitizer's call before a function that does not return, which only
# unpoisons the stack and takes no lock.
set(allowed "killableCaller|endKilledThread|pthread_testcancel|pthread_exit|getpid")
string(APPEND allowed "|__ubsan_handle_[a-z0-9_]*_abort|__asan_report_|__asan_handle_no_return")
set(functions DosCallKillable onKillSignal endKilledThread)
foreach(f ${functions})
  set(inside FALSE)
  set(found FALSE)
  set(calls 0)
  foreach(line ${lines})
    if(line MATCHES "^[0-9a-f]+ <")
      if(line MATCHES "^[0-9a-f]+ <[^>]*${f}\\(")
        set(inside TRUE)
        set(found TRUE)
      else()
        set(inside FALSE)
      endif()
    elseif(inside AND line MATCHES "\tcall ")
      math(EXPR calls "${calls} + 1")
      # An indirect call is the killable function itself (pfn).
      if(NOT line MATCHES "\tcall +\\*%" AND NOT line MATCHES "<[^>]*(${allowed})")
        message(FATAL_ERROR "${f} calls what a kill must not unwind out of:\n${line}")
      endif()
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "${LIBRARY} has no ${f}")
  endif()
  message(STATUS "${f}: ${calls} calls, each one the kill design expects")
endforeach()
