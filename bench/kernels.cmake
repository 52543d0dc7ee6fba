# kernel_bench: the plain reference and every shipped kernel code path on the same views, in one
# run, with each kernel's time as a ratio to the reference.
add_executable(kernel_bench ${CMAKE_CURRENT_LIST_DIR}/kernel_bench.cpp)
target_link_libraries(kernel_bench PRIVATE tessra_kernels tessra_kernel_reference
                                           tessra_test_kernels
                                           benchmark::benchmark)
