# Tests of the PM process, threads and window classes, on the headless display.
tessra_add_gtest(pm_thread_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pm_thread_test.cpp
                 LIBS classkit LABELS threaded)
tessra_add_gtest(pm_window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pm_window_test.cpp
                 LIBS classkit LABELS threaded)
target_link_libraries(pm_thread_test PRIVATE tessra_test_support)
target_link_libraries(pm_window_test PRIVATE tessra_test_support)
