# Install rules: `cmake --install <build> --prefix P` lays out a runnable core
# and the plug-in SDK:
#
#   P/bin/dvrcore, P/bin/dvrcore-plugin-info, P/bin/dvrcore-supervisor, P/bin/dvrcore-settings
#   P/bin/plugins/, P/bin/protected-plugins/    (empty: the core looks beside itself)
#   P/include/dvrcore/dvrcore_plugin.h, dvrcore_log.h, dvrcore_video.h
#   P/lib/cmake/dvrcore/dvrcoreConfig.cmake     (find_package(dvrcore) -> dvrcore::plugin_api)
#   P/lib/pkgconfig/dvrcore-plugin.pc           (pkg-config --cflags dvrcore-plugin)
#   P/share/dvrcore/examples/                   (the sample plug-ins' sources and settings)
include(CMakePackageConfigHelpers)

set(DVRCORE_INSTALL_CMAKEDIR lib/cmake/dvrcore)
set(DVRCORE_INSTALL_INCLUDEDIR include/dvrcore)

install(TARGETS dvrcore RUNTIME DESTINATION bin)
foreach(tool dvrcore-plugin-info dvrcore-supervisor dvrcore-settings)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
  endif()
endforeach()
# The plug-in directories beside the executable, empty.
install(DIRECTORY DESTINATION bin/plugins)
install(DIRECTORY DESTINATION bin/protected-plugins)

# The public interface: one header and an INTERFACE target that carries its
# include directory, exported as dvrcore::plugin_api.
install(FILES ${PROJECT_SOURCE_DIR}/plugin_api/dvrcore_plugin.h ${PROJECT_SOURCE_DIR}/plugin_api/dvrcore_video.h
  ${PROJECT_SOURCE_DIR}/plugin_api/dvrcore_log.h
  DESTINATION ${DVRCORE_INSTALL_INCLUDEDIR})
set_target_properties(dvrcore_plugin_api PROPERTIES EXPORT_NAME plugin_api)
install(TARGETS dvrcore_plugin_api EXPORT dvrcoreTargets)
install(EXPORT dvrcoreTargets NAMESPACE dvrcore:: DESTINATION ${DVRCORE_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/dvrcoreConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/dvrcoreConfig.cmake
  INSTALL_DESTINATION ${DVRCORE_INSTALL_CMAKEDIR}
  PATH_VARS DVRCORE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/dvrcoreConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion
  ARCH_INDEPENDENT)
install(FILES
  ${CMAKE_BINARY_DIR}/cmake/dvrcoreConfig.cmake
  ${CMAKE_BINARY_DIR}/cmake/dvrcoreConfigVersion.cmake
  DESTINATION ${DVRCORE_INSTALL_CMAKEDIR})

# pkg-config: @ONLY substitution; the prefix is taken relative to the .pc file
# so that an installed tree can be moved.
configure_file(${CMAKE_CURRENT_LIST_DIR}/dvrcore-plugin.pc.in ${CMAKE_BINARY_DIR}/cmake/dvrcore-plugin.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cmake/dvrcore-plugin.pc DESTINATION lib/pkgconfig)

# The samples as teaching material: sources and their settings files.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION share/dvrcore/examples
  FILES_MATCHING PATTERN "*.c" PATTERN "*.cpp" PATTERN "*.h" PATTERN "*.xml")
