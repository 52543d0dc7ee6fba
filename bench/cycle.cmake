# cycle_bench: the viewer's colour cycling on a real X server (steps per second of a
# screen-sized window, the loop's responsiveness meanwhile). Needs DISPLAY.
add_executable(cycle_bench ${CMAKE_CURRENT_LIST_DIR}/cycle_bench.cpp)
target_link_libraries(cycle_bench PRIVATE tessraclient)
target_compile_definitions(cycle_bench PRIVATE PLANESET_MODULE="$<TARGET_FILE:planeset>")
add_dependencies(cycle_bench planeset)
