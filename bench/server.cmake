# server_bench: how soon an instance of the real calcserver serves the next client after a
# client closed in the middle of a line that would take hours.
add_executable(server_bench ${CMAKE_CURRENT_LIST_DIR}/server_bench.cpp)
target_link_libraries(server_bench PRIVATE tessracommon)
target_compile_definitions(server_bench PRIVATE
  CALCSERVER_PATH="$<TARGET_FILE:calcserver>"
  PLUGIN_LIST="${CMAKE_BINARY_DIR}/share/tessra/plugins.lst")
add_dependencies(server_bench calcserver planeset orbitset)
