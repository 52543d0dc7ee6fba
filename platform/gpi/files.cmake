# Graphics of the platform layer: device contexts, presentation spaces, bitmaps, bit-block
# transfer, scan lines, mixes, lines and the display palette.
target_sources(platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gpi.cpp)
