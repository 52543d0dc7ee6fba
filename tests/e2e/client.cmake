# End-to-end tests of the real viewer `client` (and of `calcserver` for the remote picture),
# driven with xdotool as a user would; every picture is compared pixel for pixel, through the
# display palette, with the one refPicture computes with the real plug-ins.

add_executable(refPicture ${CMAKE_CURRENT_SOURCE_DIR}/refPicture.cpp)
target_link_libraries(refPicture PRIVATE tessra_plugin_api)
target_link_libraries(refPicture PRIVATE platform)
add_dependencies(refPicture planeset orbitset)

set(tessraClientE2e bash ${CMAKE_CURRENT_SOURCE_DIR}/client_e2e.sh)
set(tessraClientTools $<TARGET_FILE:client> $<TARGET_FILE:refPicture> $<TARGET_FILE:wmDelete>
                      ${CMAKE_BINARY_DIR}/share/tessra/plugins.lst)
set(tessraClientEnv
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/lsan.supp:print_suppressions=0")

set(tessraClientScenarios start zoom settings remote tools chooser livezoom)
set(tessraClientWmScenarios start zoom settings tools chooser livezoom)
# Under ThreadSanitizer a continuous zoom's frame of a whole-screen window takes tens of seconds
# (its per-point code is instrumented), far beyond what a user holding a key would wait for:
# the zoom's threads are checked there by the headless tests (client_livezoom_test,
# client_navigate_test), and the scenarios run in the other builds.
if(TESSRA_SANITIZE STREQUAL "thread")
  list(REMOVE_ITEM tessraClientScenarios livezoom)
  list(REMOVE_ITEM tessraClientWmScenarios livezoom)
endif()
set(tessraClientServer $<TARGET_FILE:calcserver>)
foreach(scenario ${tessraClientScenarios})
  # They move the one pointer of the shared display: never beside another test that does.
  add_test(NAME e2e_client_${scenario}
           COMMAND ${tessraClientE2e} ${scenario} ${tessraClientTools} ${tessraClientServer}
                   ${CMAKE_CURRENT_BINARY_DIR}/client-${scenario})
  set_tests_properties(e2e_client_${scenario} PROPERTIES LABELS "e2e;threaded" TIMEOUT 180
                       SKIP_RETURN_CODE 77 RUN_SERIAL TRUE ENVIRONMENT "${tessraClientEnv}")
  tessra_private_runtime_folder(e2e_client_${scenario})
endforeach()

# Under a window manager (decorations, reparenting, activation through the window manager),
# each on a display of its own.
foreach(scenario ${tessraClientWmScenarios})
  add_test(NAME e2e_client_wm_${scenario}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/with_wm.sh ${TESSRA_OPENBOX}
                   ${tessraClientE2e} ${scenario} ${tessraClientTools} ${tessraClientServer}
                   ${CMAKE_CURRENT_BINARY_DIR}/client-wm-${scenario})
  # One at a time: each has a display of its own, but their timings suffer under the load of
  # several at once.
  set_tests_properties(e2e_client_wm_${scenario} PROPERTIES LABELS "e2e;threaded" TIMEOUT 180
                       RUN_SERIAL TRUE
                       ENVIRONMENT "${tessraClientEnv}")
  tessra_private_runtime_folder(e2e_client_wm_${scenario})
endforeach()
