# livezoom_bench: the continuous zoom's frames and the wheel's first frame on a 1920 by 1080
# window, on the headless display or (--x11) on $DISPLAY.
if(TESSRA_BUILD_FLTK)
  add_executable(livezoom_bench ${CMAKE_CURRENT_LIST_DIR}/livezoom_bench.cpp)
  target_include_directories(livezoom_bench SYSTEM PRIVATE ${TESSRA_FLTK_INCLUDE_DIRS})
  target_link_libraries(livezoom_bench PRIVATE tessraclient tessra_test_viewer ${TESSRA_FLTK_LIBS})
  target_compile_definitions(livezoom_bench PRIVATE PLANESET_MODULE="$<TARGET_FILE:planeset>")
  add_dependencies(livezoom_bench planeset platform_display_fltk)
endif()
