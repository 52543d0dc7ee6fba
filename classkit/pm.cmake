# The presentation-manager process and thread classes and the window classes.
target_sources(classkit PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pmProcess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp)
