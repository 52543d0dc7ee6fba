# lines_bench: the engine's local runs with several lines in one call of the lines entry against
# line by line, one thread and all threads.
add_executable(lines_bench ${CMAKE_CURRENT_LIST_DIR}/lines_bench.cpp)
target_link_libraries(lines_bench PRIVATE tessraengine tessraloader Threads::Threads)
target_compile_definitions(lines_bench PRIVATE PLANESET_MODULE="$<TARGET_FILE:planeset>"
  ORBITSET_MODULE="$<TARGET_FILE:orbitset>")
add_dependencies(lines_bench planeset orbitset)
