# Tests of the control-program part of the platform layer.
#
# Test modules: cpTestNextTo next to the test programs (bin/), cpTestPlugin in the plug-in folder
# (lib/tessra), cpTestBoth in both (the one next to the program must win), cpTestOdd.plugin with
# a suffix of its own, cpTestBroken which fails to load (an unresolved function).
function(cp_add_test_module target name where dir)
  add_library(${target} MODULE ${CMAKE_CURRENT_LIST_DIR}/cp_test_module.cpp)
  target_compile_options(${target} PRIVATE -fno-exceptions) # as the plug-ins: no exception table
  target_compile_definitions(${target} PRIVATE CP_WHERE="${where}" ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    CXX_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${dir})
endfunction()
cp_add_test_module(cp_mod_nextto cpTestNextTo "next to the program" ${CMAKE_BINARY_DIR}/bin)
cp_add_test_module(cp_mod_plugin cpTestPlugin "plug-in folder" ${TESSRA_PLUGIN_OUTPUT_DIR})
cp_add_test_module(cp_mod_both_bin cpTestBoth "next to the program" ${CMAKE_BINARY_DIR}/bin)
cp_add_test_module(cp_mod_both_plugin cpTestBoth "plug-in folder" ${TESSRA_PLUGIN_OUTPUT_DIR})
cp_add_test_module(cp_mod_odd cpTestOdd "odd suffix" ${CMAKE_BINARY_DIR}/bin)
set_target_properties(cp_mod_odd PROPERTIES SUFFIX ".plugin")
cp_add_test_module(cp_mod_broken cpTestBroken "broken" ${CMAKE_BINARY_DIR}/bin CP_UNRESOLVED)
set(CP_TEST_MODULES cp_mod_nextto cp_mod_plugin cp_mod_both_bin cp_mod_both_plugin cp_mod_odd
    cp_mod_broken)

tessra_add_gtest(cp_semaphore_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_semaphore_test.cpp
  LIBS platform LABELS threaded)
tessra_add_gtest(cp_thread_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_thread_test.cpp
  LIBS platform LABELS threaded)
tessra_add_gtest(cp_module_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_module_test.cpp
  LIBS platform)
add_dependencies(cp_thread_test ${CP_TEST_MODULES})
add_dependencies(cp_module_test ${CP_TEST_MODULES})
target_include_directories(cp_thread_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_include_directories(cp_module_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})

# kill_soak: thousands of kills at random moments (kill_soak [KILLS], 10000 by default; see
# docs/kill.md). The default test run has a short round of it.
add_executable(kill_soak ${CMAKE_CURRENT_LIST_DIR}/kill_soak.cpp)
target_include_directories(kill_soak PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kill_soak PRIVATE platform)
add_dependencies(kill_soak cp_mod_nextto)
add_test(NAME kill_soak_short COMMAND kill_soak 1500)
set_tests_properties(kill_soak_short PROPERTIES LABELS threaded TIMEOUT 300)
tessra_private_runtime_folder(kill_soak_short)

# The modules whose entries run inside DosCallKillable carry no exception table (see
# docs/kill.md): a kill at an instruction of such a frame that is not a call would end the process.
set(killableModules cp_mod_nextto)
foreach(m planeset orbitset)
  if(TARGET ${m})
    list(APPEND killableModules ${m})
  endif()
endforeach()
foreach(m ${killableModules})
  add_test(NAME killable_module_${m}
           COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DMODULE=$<TARGET_FILE:${m}>
                   -P ${CMAKE_CURRENT_LIST_DIR}/checkNoExceptionTables.cmake)
endforeach()

# The killable stretch calls nothing a kill could leave half done (see docs/kill.md), in every
# build, the sanitizers' included.
add_test(NAME killable_stretch_calls
         COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DLIBRARY=$<TARGET_FILE:platform>
                 -P ${CMAKE_CURRENT_LIST_DIR}/checkKillableStretch.cmake)
