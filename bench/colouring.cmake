# colouring_bench: the raw entry against the line entry, recolouring from kept values, and how
# smooth Smooth is.
add_executable(colouring_bench ${CMAKE_CURRENT_LIST_DIR}/colouring_bench.cpp)
target_link_libraries(colouring_bench PRIVATE tessra_kernels tessra_test_kernels tessracommon
                                              benchmark::benchmark)
