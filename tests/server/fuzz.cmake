# The fuzz target of the server's connection handling (libFuzzer). Only with clang and
# TESSRA_BUILD_FUZZ=ON; tests/server/fuzz.sh configures such a build in build-fuzz/ and runs it.
option(TESSRA_BUILD_FUZZ "Build the libFuzzer target of the calculation server (clang only)" OFF)
if(TESSRA_BUILD_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TESSRA_BUILD_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
endif()
if(TESSRA_BUILD_FUZZ)
  # connection.cpp is compiled into the target itself, so that it carries the coverage
  # instrumentation libFuzzer steers by.
  add_executable(calcserver_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz_connection.cpp
                                 ${PROJECT_SOURCE_DIR}/server/connection.cpp
                                 ${PROJECT_SOURCE_DIR}/server/deepViews.cpp
                                 ${PROJECT_SOURCE_DIR}/common/calcRequest.cpp)
  target_include_directories(calcserver_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/server/include
                                                     ${PROJECT_SOURCE_DIR}/plugins/include
                                                     ${PROJECT_SOURCE_DIR}/common/include)
  target_compile_options(calcserver_fuzz PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined)
  target_link_options(calcserver_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(calcserver_fuzz PRIVATE tessra_kernels tessra_test_kernels)
endif()
