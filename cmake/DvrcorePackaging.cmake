# Man pages, the systemd unit, and the Debian packages.
#
#   man pages    every docs/man/NAME.SECTION.md, turned into NAME.SECTION.gz by
#                pandoc at build time, installed into share/man/manSECTION
#   unit         lib/systemd/system/dvrcore.service, for a core run standalone
#   packages     `cpack -G DEB` in the build directory (or the `package`
#                target): dvrcore (component runtime) and dvrcore-dev
#                (component dev), installed under /usr

# --- man pages --------------------------------------------------------------
find_program(DVRCORE_PANDOC pandoc)
file(GLOB dvrcore_man_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.md)
if(DVRCORE_PANDOC)
  set(dvrcore_man_pages)
  foreach(source IN LISTS dvrcore_man_sources)
    get_filename_component(page ${source} NAME_WLE)  # dvrcore.8
    string(REGEX REPLACE "^.*\\." "" section ${page})
    set(output ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${output}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${DVRCORE_PANDOC} --standalone --to man ${source} --output ${output}
      COMMAND gzip -9nf ${output}
      DEPENDS ${source}
      COMMENT "Man page ${page}"
      VERBATIM)
    list(APPEND dvrcore_man_pages ${output}.gz)
    install(FILES ${output}.gz DESTINATION share/man/man${section} COMPONENT runtime)
  endforeach()
  add_custom_target(dvrcore_man_pages ALL DEPENDS ${dvrcore_man_pages})
else()
  message(WARNING "pandoc not found: no man pages (scripts/install-deps.sh installs it)")
endif()

# --- systemd unit -----------------------------------------------------------
# ExecStart names the installed executable, so the unit is written at install
# time, when the prefix is known (/usr in the packages), straight into its
# destination (nothing in the build tree, so concurrent installs do not meet).
install(CODE "
  set(DVRCORE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/dvrcore.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/dvrcore.service.in\" \"\${unit}\" @ONLY)
  " COMPONENT runtime)

# --- Debian packages --------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dvrcore)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "dvrcore maintainers <dvrcore@localhost>")
# Install with DESTDIR under the prefix /usr, so that the prefix the install
# step sees (and writes into the unit) is /usr and not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME dvrcore)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "plug-in host core of a video recorder server
The dvrcore executable, its first-party plug-ins, tools, man pages and a
systemd unit for running the core on its own.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME dvrcore-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "SDK for dvrcore plug-ins
The plug-in interface headers (dvrcore_plugin.h, dvrcore_log.h,
dvrcore_video.h), a CMake package and a pkg-config file, and the sample
plug-ins' sources.")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS dvrcore)
include(CPack)
