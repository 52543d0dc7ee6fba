# Control-program part of the platform layer: semaphores, the critical section, threads
# (create, kill, priority, information blocks), killable calls and modules. The named pipes and
# files add their sources in pipes.cmake.
target_sources(platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/handles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/semaphores.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modules.cpp)
