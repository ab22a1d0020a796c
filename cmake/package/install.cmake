# Install layout and Debian packages (POSIX builds).
#
# cmake --install puts the libraries (soname lib<name>.so.<major>), the
# public headers, pkg-config files, CMake package files, the tools and their
# manual pages under GNUInstallDirs folders. Every installed file finds the
# others relative to itself, so an installed tree may be moved as a whole.
# The version is the project's (the root CMakeLists.txt): its major number
# is the ABI version in the sonames and in the CMake packages' compatibility.
#
# The Debian packages (debian/, scripts/build-debs.sh) are made from these
# rules: dh_auto_install runs them, and debian/*.install split what they put
# in debian/tmp into the packages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SCAN_PACKAGE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

foreach(lib wirelane ferrix)
  set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endforeach()

install(TARGETS wirelane ferrix
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
# The headers go into a folder of their own, include/scanlink; pkg-config and
# the CMake packages put both it and include on the include path, so hosts
# write <ferrix.h> or <scanlink/ferrix.h>. scan_api.h is reached only
# through the other two.
install(FILES
    ${PROJECT_SOURCE_DIR}/common/include/scan_api.h
    ${PROJECT_SOURCE_DIR}/link/include/wirelane.h
    ${PROJECT_SOURCE_DIR}/transfer/include/ferrix.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/scanlink COMPONENT development)

# pkg-config and CMake package files of one library; both name their folders
# relative to their own place.
function(scan_install_package_files name lib description)
  set(PKG_NAME ${name})
  set(PKG_LIB ${lib})
  set(PKG_DESCRIPTION "${description}")
  set(out ${PROJECT_BINARY_DIR}/package)
  file(RELATIVE_PATH PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  configure_file(${SCAN_PACKAGE_SOURCE_DIR}/library.pc.in ${out}/${lib}.pc @ONLY)
  install(FILES ${out}/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  configure_package_config_file(${SCAN_PACKAGE_SOURCE_DIR}/LibraryConfig.cmake.in ${out}/${name}Config.cmake
    INSTALL_DESTINATION ${cmake_dir}
    PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
  write_basic_package_version_file(${out}/${name}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${out}/${name}Config.cmake ${out}/${name}ConfigVersion.cmake
    DESTINATION ${cmake_dir} COMPONENT development)
endfunction()

scan_install_package_files(Wirelane wirelane "Serial link library for K410 and Q580 handheld scanners")
scan_install_package_files(Ferrix ferrix "Transfer objects for K410 and Q580 handheld scanners")

# The tools. scanlink loads the libraries at run time: from its own folder in
# a build tree, else by soname through its run path, which points at the
# installed library folder.
if(TARGET scanlink_sys)
  target_compile_definitions(scanlink_sys PRIVATE SCAN_LIBRARY_SUFFIX=".so.${PROJECT_VERSION_MAJOR}")
  file(RELATIVE_PATH lib_from_bin /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(scanlink PROPERTIES INSTALL_RPATH "$ORIGIN/${lib_from_bin}")
  install(TARGETS scanlink RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/man/scanlink.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
if(TARGET scansim)
  install(TARGETS scansim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/man/scansim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
