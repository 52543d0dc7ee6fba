# Window services, graphics and the headless display.
tessra_add_gtest(platform_pm_message_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pm_message_test.cpp
  LIBS platform)
tessra_add_gtest(platform_gpi_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpi_test.cpp LIBS platform)
tessra_add_gtest(platform_pm_thread_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pm_thread_test.cpp
  LIBS platform LABELS threaded)
foreach(t platform_pm_message_test platform_gpi_test platform_pm_thread_test)
  target_link_libraries(${t} PRIVATE tessra_test_support)
endforeach()

# The picture of the display palette and its inversion (docs/palette.png): run
# pm_palette_picture OUT.ppm, then convert it to PNG.
add_executable(pm_palette_picture ${CMAKE_CURRENT_LIST_DIR}/pm_palette_picture.cpp)
target_link_libraries(pm_palette_picture PRIVATE platform platform_headless)

# Palette files (colour maps, gradients) of the graphics layer.
tessra_add_gtest(platform_palette_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/palette_file_test.cpp LIBS platform)
