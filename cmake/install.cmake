# What `cmake --install` puts in place: the public header, the shared library
# with its SONAME links, a CMake package (find_package(vesk_native) gives
# vesk_native::vesk_native) and a pkg-config file. Both descriptions locate the
# tree relative to themselves, so an installed tree may be moved as a whole.
include(CMakePackageConfigHelpers)

set(VESK_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vesk_native)
set(VESK_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS vesk_native EXPORT vesk_nativeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
)
install(FILES include/vesk_native.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT vesk_nativeTargets
  NAMESPACE vesk_native::
  DESTINATION ${VESK_CMAKE_PACKAGE_DIR}
)
configure_package_config_file(cmake/vesk_nativeConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vesk_nativeConfig.cmake
  INSTALL_DESTINATION ${VESK_CMAKE_PACKAGE_DIR}
)
# The SONAME carries the major version, so the package promises the same.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vesk_nativeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion
)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/vesk_nativeConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vesk_nativeConfigVersion.cmake
  DESTINATION ${VESK_CMAKE_PACKAGE_DIR}
)

# pkg-config: the prefix is found from the .pc file's own directory. Absolute
# install directories cannot be expressed that way and are written as they are.
if(IS_ABSOLUTE "${VESK_PKGCONFIG_DIR}")
  set(VESK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH vesk_pc_up "/root/${VESK_PKGCONFIG_DIR}" "/root")
  string(REGEX REPLACE "/$" "" vesk_pc_up "${vesk_pc_up}")
  set(VESK_PC_PREFIX "\${pcfiledir}/${vesk_pc_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VESK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VESK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/vesk_native.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vesk_native.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vesk_native.pc DESTINATION ${VESK_PKGCONFIG_DIR})
