# Warnings and sanitizer flags shared by every target; -Wsuggest-override keeps every overriding
# member marked override.
add_compile_options(-Wall -Wextra -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wsuggest-override>)
# Floating point stays exactly as written: no contraction into fused multiply-add.
add_compile_options(-ffp-contract=off)

if(TESSRA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TESSRA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TESSRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TESSRA_SANITIZE must be address, thread or empty")
endif()

# Tests that run threads carry this label; the ThreadSanitizer pass runs only them.
set(TESSRA_THREADED_LABEL threaded)

# tessra_private_runtime_folder(TEST)
# Gives a test a runtime folder (XDG_RUNTIME_DIR) of its own in the build folder, so that its
# pipes never land in the user's real pipe folder and parallel tests never meet. The pipe layer
# makes the folder when the test first creates a pipe. Its configuration folder
# (XDG_CONFIG_HOME) is its own too, so that a viewer it starts never reads or writes the user's
# remembered choices.
function(tessra_private_runtime_folder name)
  tessra_time_limits()
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
               "XDG_RUNTIME_DIR=${CMAKE_BINARY_DIR}/test-runtime/${name}"
               "XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/${name}")
endfunction()

# Every test has a time limit, so that a hang fails the run with the test's name instead of
# stalling it: a test that sets no TIMEOUT of its own gets TESSRA_TEST_TIMEOUT seconds.
# tessra_time_limits() arranges that for the tests of the folder it is called in, once the
# folder has added them all; tessra_add_gtest and tessra_private_runtime_folder call it, and a
# folder that adds tests only with add_test calls it itself. The test tests_have_time_limits
# checks that no test is left without one.
set(TESSRA_TEST_TIMEOUT 300)
function(tessra_time_limits)
  get_property(bArranged DIRECTORY PROPERTY TESSRA_TIME_LIMITS_ARRANGED)
  if(NOT bArranged)
    set_property(DIRECTORY PROPERTY TESSRA_TIME_LIMITS_ARRANGED TRUE)
    cmake_language(DEFER CALL tessra_apply_time_limits)
  endif()
endfunction()
function(tessra_apply_time_limits)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t ${tests})
    get_test_property(${t} TIMEOUT iTimeout)
    if(NOT iTimeout)
      set_tests_properties(${t} PROPERTIES TIMEOUT ${TESSRA_TEST_TIMEOUT})
    endif()
  endforeach()
endfunction()

# tessra_add_gtest(NAME SOURCES... [LIBS libs...] [LABELS labels...])
# One GoogleTest program, registered with CTest as a whole (one CTest test per program). Every
# test program may use the headless display's test API (platform_headless).
if(TESSRA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
function(tessra_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARGET platform_headless)
    target_link_libraries(${name} PRIVATE platform_headless)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  tessra_private_runtime_folder(${name})
endfunction()

# A program with the target property TESSRA_STATIC_RUNTIME set carries the C++ runtime and our
# own libraries (platform, classkit) inside, so it starts without loading and relocating them,
# which on a virtual machine is most of a short program's start.
# Plug-ins are plain C, and such a program never loads the X11 display, which would need the
# shared platform library. The sanitizer builds keep the shared runtime.
# tessra_link_ours(TARGET PUBLIC|PRIVATE LIB...) links TARGET to each of our libraries LIB, or
# to its static twin LIB_static where the program finally linked has TESSRA_STATIC_RUNTIME set.
function(tessra_link_ours target scope)
  foreach(lib ${ARGN})
    target_link_libraries(${target} ${scope}
      $<IF:$<BOOL:$<TARGET_PROPERTY:TESSRA_STATIC_RUNTIME>>,${lib}_static,${lib}>)
  endforeach()
endfunction()

# tessra_static_runtime(PROGRAM): links PROGRAM that way (in builds without sanitizers).
function(tessra_static_runtime program)
  if(TESSRA_SANITIZE STREQUAL "")
    set_target_properties(${program} PROPERTIES TESSRA_STATIC_RUNTIME ON)
    target_link_options(${program} PRIVATE -static-libstdc++)
  endif()
endfunction()

# tessra_test_support_target(NAME FOLDER folder [BASE base] [LIBS libs...])
# The one way a test or a benchmark reaches another part's private headers: an include target
# NAME that puts BASE (FOLDER unless given; both relative to the source root) on the include
# path of those that link it, and records FOLDER for the include check (tools/), which accepts
# an include of a header in FOLDER from tests/ and bench/ only, named from BASE.
function(tessra_test_support_target name)
  cmake_parse_arguments(A "" "FOLDER;BASE" "LIBS" ${ARGN})
  if(NOT A_BASE)
    set(A_BASE ${A_FOLDER})
  endif()
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/${A_BASE})
  target_link_libraries(${name} INTERFACE ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY TESSRA_TEST_ACCESS "${A_FOLDER}=${A_BASE}")
  set_property(GLOBAL APPEND PROPERTY TESSRA_TEST_SUPPORT_TARGETS ${name})
endfunction()
