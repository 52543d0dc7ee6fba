# The fuzz target of the picture reader (libFuzzer), beside the server's: only with clang and
# TESSRA_BUILD_FUZZ=ON (the option is the server's, tests/server/fuzz.cmake);
# tests/picture/fuzz.sh builds it in build-fuzz/ and runs it.
if(TESSRA_BUILD_FUZZ)
  find_package(PNG REQUIRED)
  find_package(ZLIB REQUIRED)
  # picture.cpp is compiled into the target itself, so that it carries the coverage
  # instrumentation libFuzzer steers by.
  add_executable(picture_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz_picture.cpp
                              ${PROJECT_SOURCE_DIR}/picture/picture.cpp
                              ${PROJECT_SOURCE_DIR}/picture/pictureTarget.cpp)
  target_include_directories(picture_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/picture/include)
  target_compile_options(picture_fuzz PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined)
  target_link_options(picture_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(picture_fuzz PRIVATE tessracommon PNG::PNG ZLIB::ZLIB)
endif()
