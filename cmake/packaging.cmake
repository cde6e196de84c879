# The CMake package and the pkg-config files that `cmake --install` puts beside the library, the
# host layer and the header (their own install rules live with their targets).
include(CMakePackageConfigHelpers)

set(LMOLEFIO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/lmolefio)
install(EXPORT lmolefioTargets
  NAMESPACE lmolefio::
  DESTINATION ${LMOLEFIO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/lmolefioConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/lmolefioConfig.cmake
  INSTALL_DESTINATION ${LMOLEFIO_CMAKE_DIR})
# A new major version changes the binary interface (the soname follows it).
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/lmolefioConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/lmolefioConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/lmolefioConfigVersion.cmake
  DESTINATION ${LMOLEFIO_CMAKE_DIR})

# The .pc files find the prefix from their own place (pkg-config's ${pcfiledir}), so that they
# stay right under `cmake --install --prefix` and in a moved prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(LMOLEFIO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH LMOLEFIO_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" LMOLEFIO_PC_UP "${LMOLEFIO_PC_UP}")
  set(LMOLEFIO_PC_PREFIX "\${pcfiledir}/${LMOLEFIO_PC_UP}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(LMOLEFIO_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(LMOLEFIO_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
# The name a linker finds the library by: the shared object, or the Windows DLL's import library.
if(WIN32)
  set(LMOLEFIO_PC_LIBNAME LMOLEFIO)
else()
  set(LMOLEFIO_PC_LIBNAME lmolefio)
endif()
foreach(pc lmolefio lmolefio-host lmolefio-cpp)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
