# Tests of the named pipes and files of the platform layer.
tessra_add_gtest(platform_pipe_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipe_test.cpp
  LIBS platform LABELS threaded)
tessra_add_gtest(platform_pipe_kill_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipe_kill_test.cpp
  LIBS platform LABELS threaded)
