# Named pipes (Unix-domain sockets) and files of the control program.
target_sources(platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/npipe.cpp)
