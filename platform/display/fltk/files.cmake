# The X11 display through FLTK 1.3, built into the platform library when TESSRA_BUILD_FLTK is
# on and FLTK is found. Without it the core's fallback answers "cannot open display".
if(TESSRA_BUILD_FLTK)
  find_package(X11 QUIET)
  find_program(TESSRA_FLTK_CONFIG fltk-config)
  find_path(TESSRA_FLTK_INCLUDE_DIR FL/Fl.H)
  set(tessra_fltk_libs "")
  if(TESSRA_FLTK_CONFIG)
    execute_process(COMMAND ${TESSRA_FLTK_CONFIG} --ldflags
                    OUTPUT_VARIABLE tessra_fltk_ldflags OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE tessra_fltk_rc)
    if(tessra_fltk_rc EQUAL 0)
      separate_arguments(tessra_fltk_libs UNIX_COMMAND "${tessra_fltk_ldflags}")
    endif()
  endif()
  if(NOT tessra_fltk_libs)
    find_library(TESSRA_FLTK_LIBRARY fltk)
    if(TESSRA_FLTK_LIBRARY)
      set(tessra_fltk_libs ${TESSRA_FLTK_LIBRARY})
    endif()
  endif()
  if(X11_FOUND AND TESSRA_FLTK_INCLUDE_DIR AND tessra_fltk_libs)
    message(STATUS "X11 display: FLTK (${tessra_fltk_libs})")
    target_sources(platform PRIVATE
      ${CMAKE_CURRENT_LIST_DIR}/fltkDisplay.cpp
      ${CMAKE_CURRENT_LIST_DIR}/fltkDialog.cpp)
    target_include_directories(platform SYSTEM PRIVATE ${TESSRA_FLTK_INCLUDE_DIR} ${X11_INCLUDE_DIR})
    target_link_libraries(platform PRIVATE ${tessra_fltk_libs} ${X11_LIBRARIES})
    set(TESSRA_HAVE_FLTK ON CACHE INTERNAL "the X11 display is built")
    # For programs that talk to FLTK's connection themselves (the display benchmark).
    set(TESSRA_FLTK_LIBS ${tessra_fltk_libs} ${X11_LIBRARIES} CACHE INTERNAL "FLTK and X11")
    set(TESSRA_FLTK_INCLUDE_DIRS ${TESSRA_FLTK_INCLUDE_DIR} ${X11_INCLUDE_DIR}
        CACHE INTERNAL "FLTK and X11 headers")
  else()
    message(STATUS "X11 display: FLTK 1.3 or X11 not found, not built")
    set(TESSRA_HAVE_FLTK OFF CACHE INTERNAL "the X11 display is built")
  endif()
else()
  set(TESSRA_HAVE_FLTK OFF CACHE INTERNAL "the X11 display is built")
endif()
