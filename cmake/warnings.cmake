# Compiler warnings for this project's own targets only. Nothing is set globally, so a project that
# adds lmolefio as a subdirectory keeps its own flags and its own view of our headers.
#
#   LMOLEFIO_WARNINGS          -Wall -Wextra on every target built from this repository
#   LMOLEFIO_STRICT_WARNINGS   and -Wshadow -Wconversion -Wsign-conversion on the library, the
#                              host layer, the tool, the examples and the Python module
#   LMOLEFIO_WERROR            and -Werror with them
#
# The first two are on by default when lmolefio is the top-level project and off when it is a
# subproject. LMOLEFIO_WERROR is off unless asked for (scripts/test.sh does, and so does
# -DLMOLEFIO_WARNINGS=ON on the first configure): which warnings a compiler gives depends on its
# version and the build type, and a user's compiler must never stop a plain build over a warning
# that ours did not give.
# Tests, fuzz drivers and benchmarks keep the base set: their literals and GoogleTest's comparison
# macros make sign and width conversions everywhere, and they ship to no host.
# LMOLEFIO_WARNINGS given on the command line asks for the warnings as errors too, as that switch
# always did; a plain configure leaves them warnings.
set(lmolefio_werror_default OFF)
if(DEFINED CACHE{LMOLEFIO_WARNINGS} AND NOT DEFINED CACHE{LMOLEFIO_WERROR} AND LMOLEFIO_WARNINGS)
  set(lmolefio_werror_default ON)
endif()
option(LMOLEFIO_WARNINGS "Build our own targets with -Wall -Wextra" ${PROJECT_IS_TOP_LEVEL})
option(LMOLEFIO_STRICT_WARNINGS
  "Also -Wshadow -Wconversion -Wsign-conversion on the library, host layer, tool, examples and Python module"
  ${PROJECT_IS_TOP_LEVEL})
option(LMOLEFIO_WERROR "Make the warnings of our own targets errors" ${lmolefio_werror_default})

set(LMOLEFIO_BASE_WARNING_FLAGS -Wall -Wextra)
# For the programs built outside CMake's targets (the oracles and peers compiled with mingw-w64).
set(LMOLEFIO_WERROR_FLAG "")
if(LMOLEFIO_WERROR)
  list(APPEND LMOLEFIO_BASE_WARNING_FLAGS -Werror)
  set(LMOLEFIO_WERROR_FLAG -Werror)
endif()
set(LMOLEFIO_STRICT_WARNING_FLAGS -Wshadow -Wconversion -Wsign-conversion)
# The folders (relative to the top) whose targets get the strict set as well.
set(LMOLEFIO_STRICT_WARNING_DIRS src host cpp tools examples python)

# Gives every compiled target defined in dir and its subdirectories its warning flags. Called
# once, at the end of the top-level list file, so that a target added anywhere later is covered
# without its own call.
function(lmolefio_apply_warnings dir)
  if(NOT LMOLEFIO_WARNINGS OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    set(flags ${LMOLEFIO_BASE_WARNING_FLAGS})
    if(LMOLEFIO_STRICT_WARNINGS)
      file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${dir})
      foreach(strict IN LISTS LMOLEFIO_STRICT_WARNING_DIRS)
        if(where STREQUAL strict OR where MATCHES "^${strict}/")
          list(APPEND flags ${LMOLEFIO_STRICT_WARNING_FLAGS})
          break()
        endif()
      endforeach()
    endif()
    target_compile_options(${target} PRIVATE ${flags})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    lmolefio_apply_warnings(${subdir})
  endforeach()
endfunction()
