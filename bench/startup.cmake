# startup_bench: from exec to the viewer's first computed line, with firstline_shim preloaded.
# Needs DISPLAY (a private Xvfb) for the X11 figure:
#   startup_bench bin/client lib/libfirstline_shim.so share/tessra/plugins.lst 20
add_library(firstline_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/firstline_shim.cpp)
target_link_libraries(firstline_shim PRIVATE platform ${CMAKE_DL_LIBS})
add_executable(startup_bench ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp)
