# deep_bench: the deep entry's frames on all cores and on one, against the line entry, the stop
# during prepare, prepare's memory and MPFR's cost per reference iteration.
add_executable(deep_bench ${CMAKE_CURRENT_LIST_DIR}/deep_bench.cpp)
target_link_libraries(deep_bench PRIVATE tessra_test_deep_tools tessra_test_kernels tessra_deep
                      tessra_kernels Threads::Threads)
