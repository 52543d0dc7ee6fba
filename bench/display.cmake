# display_bench: the X11 display presenting a full surface and a one-line strip, and the delay
# from a worker's WinInvalidateRect to the strip being on the screen. Needs DISPLAY.
if(TESSRA_BUILD_FLTK)
  add_executable(display_bench ${CMAKE_CURRENT_LIST_DIR}/display_bench.cpp)
  target_include_directories(display_bench SYSTEM PRIVATE ${TESSRA_FLTK_INCLUDE_DIRS})
  target_link_libraries(display_bench PRIVATE platform benchmark::benchmark ${TESSRA_FLTK_LIBS})
endif()
