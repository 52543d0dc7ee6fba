# render_bench: tessra-render's scaling over local threads, the cost of writing the PNG against
# computing, the peak memory of large pictures, and computing through calcserver.
add_executable(render_bench ${CMAKE_CURRENT_LIST_DIR}/render_bench.cpp)
target_link_libraries(render_bench PRIVATE tessrarender)
target_compile_definitions(render_bench PRIVATE PLANESET_MODULE="$<TARGET_FILE:planeset>"
  RENDER_BINARY="$<TARGET_FILE:tessra-render>" CALCSERVER_BINARY="$<TARGET_FILE:calcserver>"
  PLUGIN_LIST="${CMAKE_BINARY_DIR}/share/tessra/plugins.lst")
add_dependencies(render_bench planeset tessra-render calcserver)
