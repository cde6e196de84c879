# The 64-bit LMOLEFIO.dll and olefio.exe under Wine's 64-bit loader (CTest label windows64),
# included from CMakeLists.txt. The DLL and the tool are the top-level project built with the
# mingw-w64 x86_64 toolchain; the test programs are the mingw/ project built for x86_64, with
# Wine's structured storage (tests/interop/wine_storage.cpp) beside them to write Wine's files.
# Both builds are the first test (windows64.build), as for the 32-bit set. Its names carry a
# w64_ prefix: this file shares the scope of the 32-bit set.
find_program(LMOLEFIO_MINGW64_CXX x86_64-w64-mingw32-g++-posix)
# The compiler a user calls by its plain name, for the program built with pkg-config's flags.
find_program(LMOLEFIO_MINGW64_USER_CXX x86_64-w64-mingw32-g++)
find_program(LMOLEFIO_MINGW64_CC x86_64-w64-mingw32-gcc-posix)
find_program(LMOLEFIO_MINGW64_OBJDUMP x86_64-w64-mingw32-objdump)
# Debian keeps the 64-bit loader out of PATH; `wine` runs the 32-bit one when wine32 is there.
find_program(LMOLEFIO_WINE64 wine64 PATHS /usr/lib/wine /usr/lib64/wine /usr/libexec/wine)
find_program(LMOLEFIO_WINE64_SERVER wineserver)
find_program(LMOLEFIO_WINE64_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(LMOLEFIO_WINE64_PKGCONFIG pkg-config)
set(w64_missing "")
foreach(var LMOLEFIO_MINGW64_CXX LMOLEFIO_MINGW64_USER_CXX LMOLEFIO_MINGW64_CC
    LMOLEFIO_MINGW64_OBJDUMP LMOLEFIO_WINE64 LMOLEFIO_WINE64_SERVER LMOLEFIO_WINE64_PYTHON
    LMOLEFIO_WINE64_PKGCONFIG LMOLEFIO_GTEST_SOURCE_DIR)
  if(NOT ${var})
    list(APPEND w64_missing ${var})
  endif()
endforeach()
if(NOT TARGET olefio)
  list(APPEND w64_missing "the olefio target (LMOLEFIO_BUILD_TOOLS)")
endif()
if(w64_missing)
  message(STATUS
    "64-bit Windows tests skipped: not found: ${w64_missing} (scripts/setup-deps.sh installs them)")
  return()
endif()

set(w64_toolchain ${PROJECT_SOURCE_DIR}/cmake/mingw-x86_64.cmake)
set(w64_build ${CMAKE_CURRENT_BINARY_DIR}/mingw64)
set(w64_programs ${CMAKE_CURRENT_BINARY_DIR}/mingw64-programs)
set(w64_dll ${w64_build}/src/LMOLEFIO.dll)
set(w64_olefio ${w64_build}/tools/olefio/olefio.exe)
set(w64_prefix ${w64_build}/prefix)

# The DLL and the tool as a user builds them: the whole project with the toolchain file.
ExternalProject_Add(lmolefio_mingw64
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${w64_build}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${w64_toolchain} -DCMAKE_BUILD_TYPE=Release
    -DLMOLEFIO_WARNINGS=${LMOLEFIO_WARNINGS} -DLMOLEFIO_STRICT_WARNINGS=${LMOLEFIO_STRICT_WARNINGS}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${w64_build} --target lmolefio lmolefio_host lmolefio_cpp
    olefio
  BUILD_BYPRODUCTS ${w64_dll} ${w64_olefio}
  # Installed as a user installs it: the C++ test program is built against the package.
  INSTALL_COMMAND ${CMAKE_COMMAND} --install ${w64_build} --prefix ${w64_prefix}
  BUILD_ALWAYS ON
  EXCLUDE_FROM_ALL ON)
ExternalProject_Add(lmolefio_mingw64_programs
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/mingw
  BINARY_DIR ${w64_programs}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${w64_toolchain} -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${LMOLEFIO_MINGW64_CC} -DCMAKE_CXX_COMPILER=${LMOLEFIO_MINGW64_CXX}
    -DLMOLEFIO_SOURCE_DIR=${PROJECT_SOURCE_DIR} -DLMOLEFIO_DLL=${w64_dll}
    -DLMOLEFIO_OLEFIO=${w64_olefio} -DGTEST_SOURCE_DIR=${LMOLEFIO_GTEST_SOURCE_DIR}
    -Dlmolefio_DIR=${w64_prefix}/${CMAKE_INSTALL_LIBDIR}/cmake/lmolefio
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  EXCLUDE_FROM_ALL ON
  DEPENDS lmolefio_mingw64)
add_custom_target(lmolefio_windows64 DEPENDS lmolefio_mingw64 lmolefio_mingw64_programs)
# The Linux side of the C++ interface's comparison.
add_executable(lmolefio_windows_cpp cpp_interface.cpp)
target_link_libraries(lmolefio_windows_cpp PRIVATE lmolefio_cpp)
add_dependencies(lmolefio_windows64 lmolefio_windows_scenarios lmolefio_windows_images olefio
  lmolefio_windows_cpp)

set(w64_work ${CMAKE_CURRENT_BINARY_DIR}/work64)
set(w64_common -DWORK=${w64_work} -DWINE=${LMOLEFIO_WINE64} -DWINESERVER=${LMOLEFIO_WINE64_SERVER}
  -DPROGRAMS=${w64_programs} -DDLL=${w64_dll} -DOBJDUMP=${LMOLEFIO_MINGW64_OBJDUMP}
  -DIMAGE=pei-x86-64
  -DLINUX_SCENARIOS=$<TARGET_FILE:lmolefio_windows_scenarios>
  -DLINUX_IMAGES=$<TARGET_FILE:lmolefio_windows_images>)
set(w64_tools ${LMOLEFIO_WINE64_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/win64_tools.py)

function(lmolefio_windows64_test name)
  cmake_parse_arguments(arg "" "" "MODE;COMMAND;FIXTURES;SETUP;CLEANUP" ${ARGN})
  if(arg_MODE)
    set(command ${CMAKE_COMMAND} ${w64_common} -DMODE=${arg_MODE} -P ${driver})
  else()
    set(command ${arg_COMMAND})
  endif()
  add_test(NAME windows64.${name} COMMAND ${command})
  set_tests_properties(windows64.${name} PROPERTIES LABELS windows64 TIMEOUT 300
    FIXTURES_REQUIRED "${arg_FIXTURES}" FIXTURES_SETUP "${arg_SETUP}"
    FIXTURES_CLEANUP "${arg_CLEANUP}")
endfunction()

add_test(NAME windows64.build
  COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target lmolefio_windows64)
# Never beside windows.build: two builds at once in one build folder relink the same programs.
set_tests_properties(windows64.build PROPERTIES LABELS windows64 TIMEOUT 600
  FIXTURES_SETUP windows64_build RESOURCE_LOCK lmolefio_build_folder)
# A prefix of its own, made by the 64-bit loader.
lmolefio_windows64_test(prefix MODE prefix-setup SETUP windows64_prefix)
lmolefio_windows64_test(prefix_cleanup MODE prefix-cleanup CLEANUP windows64_prefix)
lmolefio_windows64_test(linux_files MODE linux-files FIXTURES windows64_build
  SETUP windows64_linux_files)
lmolefio_windows64_test(wine_files
  COMMAND ${w64_tools} wine-files ${w64_work} ${LMOLEFIO_WINE64} ${w64_programs}
  FIXTURES windows64_build windows64_prefix SETUP windows64_wine_files)

lmolefio_windows64_test(exports MODE exports FIXTURES windows64_build)
lmolefio_windows64_test(dll_interface MODE dll-interface
  FIXTURES windows64_build windows64_prefix windows64_linux_files)
lmolefio_windows64_test(file_output MODE file-output FIXTURES windows64_build windows64_prefix)
lmolefio_windows64_test(host_paths MODE host-paths FIXTURES windows64_build windows64_prefix)
lmolefio_windows64_test(write_identical MODE write
  FIXTURES windows64_build windows64_prefix windows64_linux_files)
lmolefio_windows64_test(read_identical MODE read
  FIXTURES windows64_build windows64_prefix windows64_linux_files)
lmolefio_windows64_test(read_wine MODE read-wine
  FIXTURES windows64_build windows64_prefix windows64_wine_files)
# olefio.exe's reading commands on the sample document, our files, the test support's builder's
# (damaged ones too) and Wine's, against the Linux olefio.
lmolefio_windows64_test(olefio
  COMMAND ${w64_tools} olefio ${w64_work} ${LMOLEFIO_WINE64} ${w64_programs} $<TARGET_FILE:olefio>
    ${PROJECT_SOURCE_DIR}/examples/sample.doc ${w64_work}/linux ${w64_work}/foreign
    ${w64_work}/wine
  FIXTURES windows64_build windows64_prefix windows64_linux_files windows64_wine_files)
# Changes in place by olefio.exe, against the Linux olefio's, on the sample document and Wine's
# files of both versions.
lmolefio_windows64_test(olefio_changes
  COMMAND ${w64_tools} changes ${w64_work} ${LMOLEFIO_WINE64} ${w64_programs} $<TARGET_FILE:olefio>
    ${PROJECT_SOURCE_DIR}/examples/sample.doc ${w64_work}/wine/small-v3.cfb
    ${w64_work}/wine/worddoc-v4.cfb ${w64_work}/wine/deep8-v3.cfb
  FIXTURES windows64_build windows64_prefix windows64_wine_files)
# extract and pack by olefio.exe against the Linux olefio's (--portable): our files, files of
# the test support's builder (damaged ones too), Wine's, the fuzz seeds and real spreadsheets.
file(GLOB w64_spreadsheets ${PROJECT_SOURCE_DIR}/tests/interop/props/*.xls)
lmolefio_windows64_test(olefio_folders
  COMMAND ${w64_tools} folders ${w64_work} ${LMOLEFIO_WINE64} ${w64_programs} $<TARGET_FILE:olefio>
    ${PROJECT_SOURCE_DIR}/examples/sample.doc ${w64_work}/linux ${w64_work}/foreign
    ${w64_work}/wine ${PROJECT_SOURCE_DIR}/fuzz/corpus/read ${w64_spreadsheets}
  FIXTURES windows64_build windows64_prefix windows64_linux_files windows64_wine_files)
# olefio.exe on a file, a source and folders named beyond ASCII, against the Linux olefio.
lmolefio_windows64_test(olefio_unicode
  COMMAND ${w64_tools} unicode ${w64_work} ${LMOLEFIO_WINE64} ${w64_programs} $<TARGET_FILE:olefio>
    ${PROJECT_SOURCE_DIR}/examples/sample.doc
  FIXTURES windows64_build windows64_prefix)
# The C++ interface from a 64-bit Windows program built against the installed package.
lmolefio_windows64_test(cpp_interface
  COMMAND ${w64_tools} cpp ${w64_work} ${LMOLEFIO_WINE64} ${w64_programs}
    $<TARGET_FILE:lmolefio_windows_cpp> ${PROJECT_SOURCE_DIR}/examples/sample.doc ${w64_work}/wine
  FIXTURES windows64_build windows64_prefix windows64_wine_files)
# And compiled by hand with pkg-config's flags for lmolefio-cpp from the installed package.
lmolefio_windows64_test(cpp_pkgconfig
  COMMAND ${w64_tools} cpp-pkgconfig ${w64_work} ${LMOLEFIO_WINE64} ${LMOLEFIO_MINGW64_USER_CXX}
    ${w64_prefix} ${CMAKE_CURRENT_SOURCE_DIR}/cpp_interface.cpp
    $<TARGET_FILE:lmolefio_windows_cpp> ${PROJECT_SOURCE_DIR}/examples/sample.doc
    ${w64_work}/wine/worddoc-v4.cfb
  FIXTURES windows64_build windows64_prefix windows64_wine_files)
