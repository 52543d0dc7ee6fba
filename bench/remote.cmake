# remote_bench: a whole picture of the viewer computed by the local thread against the real
# calcserver (started from the bin folder next to the benchmark) with 1, 2, 4 and 8 instances
# and clients, on the headless display, with the remote picture checked against the kernel.
add_executable(remote_bench ${CMAKE_CURRENT_LIST_DIR}/remote_bench.cpp)
target_link_libraries(remote_bench PRIVATE tessraclient benchmark::benchmark)
target_compile_definitions(remote_bench PRIVATE PLANESET_MODULE="$<TARGET_FILE:planeset>")
add_dependencies(remote_bench planeset calcserver)
# The viewer harness shared with the tests.
target_link_libraries(remote_bench PRIVATE tessra_test_viewer)
