# The headless display: an in-memory screen with input injection, for tests.
target_sources(platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/headless.cpp)
