# Cross build for 64-bit Windows with mingw-w64 (Debian: g++-mingw-w64-x86-64):
#   cmake -S . -B build-mingw64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(LMOLEFIO_MINGW_PREFIX x86_64-w64-mingw32)
# A compiler given on the command line wins (the tests use the -posix variant for GoogleTest).
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${LMOLEFIO_MINGW_PREFIX}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${LMOLEFIO_MINGW_PREFIX}-g++)
endif()
set(CMAKE_RC_COMPILER ${LMOLEFIO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LMOLEFIO_MINGW_PREFIX})
# Programs come from the build machine; headers and libraries only from the target's root.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
