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
# A program linked through the .pc files finds the library at run time without LD_LIBRARY_PATH:
# where the library goes to a folder outside the linker's own (a prefix such as /usr/local, /opt/x
# or a temporary one), lmolefio.pc, which the other two require, carries an rpath to it. Where
# that is is known only at install time, when --prefix is given, so the files are finished then;
# configuring leaves the rpath's place marked.
set(LMOLEFIO_PC_RPATH "@LMOLEFIO_PC_RPATH@")
foreach(pc lmolefio lmolefio-host lmolefio-cpp)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc.in
    @ONLY)
  install(CODE "set(lmolefio_pc \"${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc\")
    set(lmolefio_pc_libdir \"${CMAKE_INSTALL_LIBDIR}\")
    set(lmolefio_pc_system_dirs \"${CMAKE_C_IMPLICIT_LINK_DIRECTORIES}\")
    set(lmolefio_pc_windows ${WIN32})")
  install(CODE [==[
    if(NOT IS_ABSOLUTE "${lmolefio_pc_libdir}")
      set(lmolefio_pc_libdir "${CMAKE_INSTALL_PREFIX}/${lmolefio_pc_libdir}")
    endif()
    cmake_path(NORMAL_PATH lmolefio_pc_libdir)
    string(REGEX REPLACE "(.)/$" "\\1" lmolefio_pc_libdir "${lmolefio_pc_libdir}")
    set(rpath "-Wl,-rpath,\${libdir} ")
    list(FIND lmolefio_pc_system_dirs "${lmolefio_pc_libdir}" lmolefio_pc_system)
    if(lmolefio_pc_windows OR lmolefio_pc_system GREATER -1)
      set(rpath "")
    endif()
    file(READ "${lmolefio_pc}.in" text)
    string(REPLACE "@LMOLEFIO_PC_RPATH@" "${rpath}" text "${text}")
    file(WRITE "${lmolefio_pc}" "${text}")
  ]==])
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
