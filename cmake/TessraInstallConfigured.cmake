# tessra_install_configured(TEMPLATE DESTINATION NAME VAR=PATH...)
#
# Installs the file NAME, configured from TEMPLATE (@VAR@ replaced) when it is installed, not
# when the build is configured: each PATH relative to the prefix is completed with the prefix
# actually installed to, so `cmake --install build --prefix DIR` writes files that name DIR.
# DESTINATION is relative to the prefix (or absolute); DESTDIR applies as to every install rule.
function(tessra_install_configured template destination name)
  set(code "")
  foreach(pair ${ARGN})
    if(NOT pair MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.*)$")
      message(FATAL_ERROR "tessra_install_configured: '${pair}' is not VAR=PATH")
    endif()
    if(IS_ABSOLUTE "${CMAKE_MATCH_2}")
      string(APPEND code "set(${CMAKE_MATCH_1} \"${CMAKE_MATCH_2}\")\n")
    else()
      string(APPEND code "set(${CMAKE_MATCH_1} \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_MATCH_2}\")\n")
    endif()
  endforeach()
  if(IS_ABSOLUTE "${destination}")
    set(folder "${destination}")
  else()
    set(folder "\${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  get_filename_component(template "${template}" ABSOLUTE)
  set(configured "${CMAKE_CURRENT_BINARY_DIR}/install-time/${name}")
  install(CODE "${code}configure_file(\"${template}\" \"${configured}\" @ONLY)
file(INSTALL DESTINATION \"${folder}\" TYPE FILE FILES \"${configured}\")")
endfunction()
