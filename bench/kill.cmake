# kill_bench: how long DosKillThread takes for a thread in each blocking state and in a long
# pure computation inside a loaded module (the module killBenchSpin, built next to it).
add_library(kill_bench_spin MODULE ${CMAKE_SOURCE_DIR}/tests/platform/cp_test_module.cpp)
target_compile_definitions(kill_bench_spin PRIVATE CP_WHERE="bench")
target_compile_options(kill_bench_spin PRIVATE -fno-exceptions)
set_target_properties(kill_bench_spin PROPERTIES PREFIX "" OUTPUT_NAME killBenchSpin
  CXX_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_executable(kill_bench ${CMAKE_CURRENT_LIST_DIR}/kill_bench.cpp)
target_link_libraries(kill_bench PRIVATE platform benchmark::benchmark tessra_test_cp_module)
add_dependencies(kill_bench kill_bench_spin)
