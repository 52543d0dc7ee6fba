# The presentation-manager process and thread classes and the window classes.
list(APPEND classkit_sources
  ${CMAKE_CURRENT_LIST_DIR}/pmProcess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp)
