include(CMakePackageConfigHelpers)

install(TARGETS selvarkit EXPORT SelvarKitTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/SelvarKit)

set(_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/SelvarKit)
install(EXPORT SelvarKitTargets NAMESPACE SelvarKit:: DESTINATION ${_cmakedir})
configure_package_config_file(cmake/SelvarKitConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/SelvarKitConfig.cmake INSTALL_DESTINATION ${_cmakedir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/SelvarKitConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/SelvarKitConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/SelvarKitConfigVersion.cmake
        DESTINATION ${_cmakedir})

# The pkg-config file finds the prefix from its own place (${pcfiledir}), so the
# tree stays usable when installed with `cmake --install --prefix` or DESTDIR.
set(_pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${_pcdir}")
  set(SELVARKIT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _up "/prefix/${_pcdir}" "/prefix")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(SELVARKIT_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(SELVARKIT_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(SELVARKIT_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
configure_file(cmake/selvarkit.pc.in ${CMAKE_CURRENT_BINARY_DIR}/selvarkit.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/selvarkit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
