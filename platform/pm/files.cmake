# Window services of the platform layer: anchor blocks, queues and the message loop, windows,
# painting, focus and capture, resources, menus, dialogs and the control classes.
target_sources(platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp)
