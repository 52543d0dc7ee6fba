# client_bench: a whole local run of the viewer against the kernel alone on the same lines, and
# the message thread's responsiveness during a heavy run, on the headless display.
add_executable(client_bench ${CMAKE_CURRENT_LIST_DIR}/client_bench.cpp)
target_link_libraries(client_bench PRIVATE tessraclient benchmark::benchmark)
target_compile_definitions(client_bench PRIVATE PLANESET_MODULE="$<TARGET_FILE:planeset>")
add_dependencies(client_bench planeset)
# The viewer harness shared with the tests.
target_link_libraries(client_bench PRIVATE tessra_test_viewer)
