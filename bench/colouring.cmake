# colouring_bench: the raw entry against the line entry, recolouring from kept values, and how
# smooth Smooth is.
add_executable(colouring_bench ${CMAKE_CURRENT_LIST_DIR}/colouring_bench.cpp)
target_link_libraries(colouring_bench PRIVATE tessra_kernels tessra_test_kernels tessracommon
                                              benchmark::benchmark)

# recolour_bench: a 1920 by 1080 viewer window recoloured after density and mode changes.
add_executable(recolour_bench ${CMAKE_CURRENT_LIST_DIR}/recolour_bench.cpp)
target_link_libraries(recolour_bench PRIVATE tessraclient tessra_test_viewer)
target_compile_definitions(recolour_bench PRIVATE PLANESET_MODULE="$<TARGET_FILE:planeset>")
add_dependencies(recolour_bench planeset)
