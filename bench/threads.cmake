# threads_bench: whole local runs with all calculation threads against one thread, the message
# thread's responsiveness while all compute, and how long a stop of all threads takes.
add_executable(threads_bench ${CMAKE_CURRENT_LIST_DIR}/threads_bench.cpp)
target_link_libraries(threads_bench PRIVATE tessraclient)
target_compile_definitions(threads_bench PRIVATE PLANESET_MODULE="$<TARGET_FILE:planeset>")
add_dependencies(threads_bench planeset)
# The viewer harness shared with the tests.
target_link_libraries(threads_bench PRIVATE tessra_test_viewer)
