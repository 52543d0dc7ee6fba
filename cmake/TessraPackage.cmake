# The installed CMake package: find_package(Tessra) gives the imported targets
#   Tessra::platform    the platform layer (libtessraplatform), its headers under platform/
#   Tessra::classkit    CLASSKIT (libclasskit), on Tessra::platform, with the options its users
#                       need (-flifetime-dse=1 with GCC, C++17)
#   Tessra::plugin_api  the plug-in contract, header-only (tessra/plugin.hpp)
# The targets themselves join the export set TessraTargets where they are installed.
include(CMakePackageConfigHelpers)
set(TESSRA_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tessra)
install(EXPORT TessraTargets NAMESPACE Tessra:: FILE TessraTargets.cmake
        DESTINATION ${TESSRA_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TessraConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/TessraConfig.cmake INSTALL_DESTINATION ${TESSRA_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/TessraConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/TessraConfig.cmake
              ${CMAKE_BINARY_DIR}/package/TessraConfigVersion.cmake
        DESTINATION ${TESSRA_PACKAGE_DIR})
