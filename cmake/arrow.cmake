# Arrow C++, its compute kernels and Parquet, taken from the pyarrow wheel
# of the project's interpreter, so that the engine and Python share one
# build of the libraries at run time.
#
# Defines `quivel_arrow` (arrays, files, Parquet) and
# `quivel_arrow_compute` (that and the compute kernels), the targets that
# layers using Arrow link. They bring the wheel's headers as system
# includes (their warnings are not ours) and its versioned libraries by
# full path (the wheel ships no unversioned names). CMake puts the wheel's folder in the build run path
# of everything linking it; `quivel_arrow_module_rpath(target)` gives the
# extension module the run path of its pyarrow neighbour.

if(TARGET quivel_arrow)
  return()
endif()

# The same interpreter as the Python binding: the project's .venv unless
# Python_EXECUTABLE or Python3_EXECUTABLE names another. Asked also when
# the binding itself is not built.
if(Python_EXECUTABLE)
  set(QUIVEL_ARROW_PYTHON ${Python_EXECUTABLE})
elseif(Python3_EXECUTABLE)
  set(QUIVEL_ARROW_PYTHON ${Python3_EXECUTABLE})
else()
  set(QUIVEL_ARROW_PYTHON ${PROJECT_SOURCE_DIR}/.venv/bin/python)
endif()

execute_process(
  COMMAND ${QUIVEL_ARROW_PYTHON} -c
          "import pyarrow; print(pyarrow.__version__); print(pyarrow.get_include()); print(pyarrow.get_library_dirs()[0])"
  OUTPUT_VARIABLE QUIVEL_PYARROW_INFO
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_VARIABLE QUIVEL_PYARROW_ERROR
  RESULT_VARIABLE QUIVEL_PYARROW_FOUND)
if(NOT QUIVEL_PYARROW_FOUND EQUAL 0)
  message(FATAL_ERROR "pyarrow is missing from ${QUIVEL_ARROW_PYTHON}: run scripts/install-deps\n${QUIVEL_PYARROW_ERROR}")
endif()
string(REPLACE "\n" ";" QUIVEL_PYARROW_INFO "${QUIVEL_PYARROW_INFO}")
list(GET QUIVEL_PYARROW_INFO 0 QUIVEL_PYARROW_VERSION)
list(GET QUIVEL_PYARROW_INFO 1 QUIVEL_ARROW_INCLUDE_DIR)
list(GET QUIVEL_PYARROW_INFO 2 QUIVEL_ARROW_LIBRARY_DIR)

# The libraries' file names carry the major version times 100.
string(REGEX MATCH "^[0-9]+" QUIVEL_ARROW_MAJOR "${QUIVEL_PYARROW_VERSION}")
math(EXPR QUIVEL_ARROW_SO_VERSION "${QUIVEL_ARROW_MAJOR} * 100")

add_library(quivel_arrow INTERFACE)
add_library(quivel_arrow_compute INTERFACE)
foreach(lib arrow arrow_compute parquet)
  set(file ${QUIVEL_ARROW_LIBRARY_DIR}/lib${lib}.so.${QUIVEL_ARROW_SO_VERSION})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "pyarrow ${QUIVEL_PYARROW_VERSION} of ${QUIVEL_ARROW_PYTHON} lacks ${file}")
  endif()
  add_library(quivel_arrow_${lib} SHARED IMPORTED)
  set_target_properties(quivel_arrow_${lib} PROPERTIES
    IMPORTED_LOCATION ${file}
    IMPORTED_SONAME lib${lib}.so.${QUIVEL_ARROW_SO_VERSION})
endforeach()
target_link_libraries(quivel_arrow INTERFACE quivel_arrow_arrow quivel_arrow_parquet)
target_include_directories(quivel_arrow SYSTEM INTERFACE ${QUIVEL_ARROW_INCLUDE_DIR})
# The compute library carries a copy of RE2 whose symbols it exports. The
# loader binds each symbol to the first library that defines it, so a
# program that lists the compute library before the system RE2 sends the
# system RE2's own internal calls into the other copy, whose locks are not
# its own: regular expressions then hang or crash. The system RE2 goes
# first on every link line that has the compute library: CMake puts a
# library after everything that depends on it, so the compute library is
# made a dependency of RE2 itself. Listing RE2 first here would not do:
# a static layer that also uses RE2 moves it behind that layer, and so
# behind the compute library.
set_property(TARGET PkgConfig::RE2 APPEND PROPERTY INTERFACE_LINK_LIBRARIES quivel_arrow_arrow_compute)
target_link_libraries(quivel_arrow_compute INTERFACE PkgConfig::RE2 quivel_arrow quivel_arrow_arrow_compute)
message(STATUS "Arrow ${QUIVEL_PYARROW_VERSION} from ${QUIVEL_ARROW_LIBRARY_DIR}")

# The wheel was built by another compiler: a program built with ours must
# write a Parquet file and read it back before anything is built against
# it, or a mismatch of the C++ library ABI would surface only as crashes.
# The check is redone when the wheel's folder or the compiler changes.
set(QUIVEL_ARROW_ABI_KEY "${QUIVEL_ARROW_LIBRARY_DIR}|${QUIVEL_PYARROW_VERSION}|${CMAKE_CXX_COMPILER}|${CMAKE_CXX_COMPILER_VERSION}")
if(NOT QUIVEL_ARROW_ABI_CHECKED STREQUAL QUIVEL_ARROW_ABI_KEY)
  unset(QUIVEL_ARROW_ABI_RUN CACHE)
  unset(QUIVEL_ARROW_ABI_BUILT CACHE)
  try_run(QUIVEL_ARROW_ABI_RUN QUIVEL_ARROW_ABI_BUILT
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/arrow_abi_check.cpp
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${QUIVEL_ARROW_INCLUDE_DIR}"
    LINK_LIBRARIES quivel_arrow_arrow quivel_arrow_parquet
    LINK_OPTIONS "-Wl,-rpath,${QUIVEL_ARROW_LIBRARY_DIR}"
    CXX_STANDARD 23
    CXX_STANDARD_REQUIRED ON
    COMPILE_OUTPUT_VARIABLE QUIVEL_ARROW_ABI_COMPILE_OUTPUT
    RUN_OUTPUT_VARIABLE QUIVEL_ARROW_ABI_RUN_OUTPUT
    ARGS ${CMAKE_CURRENT_BINARY_DIR}/arrow_abi_check.parquet)
  if(NOT QUIVEL_ARROW_ABI_BUILT)
    message(FATAL_ERROR "cannot build a Parquet program against pyarrow ${QUIVEL_PYARROW_VERSION} "
                        "with ${CMAKE_CXX_COMPILER}:\n${QUIVEL_ARROW_ABI_COMPILE_OUTPUT}")
  endif()
  if(NOT QUIVEL_ARROW_ABI_RUN EQUAL 0)
    message(FATAL_ERROR "a Parquet program built with ${CMAKE_CXX_COMPILER} against pyarrow "
                        "${QUIVEL_PYARROW_VERSION} fails (C++ ABI mismatch?): ${QUIVEL_ARROW_ABI_RUN_OUTPUT}")
  endif()
  set(QUIVEL_ARROW_ABI_CHECKED "${QUIVEL_ARROW_ABI_KEY}" CACHE INTERNAL "The Arrow wheel and compiler that passed the ABI check")
endif()

# The run path of the installed extension module: the pyarrow package that
# stands beside it in site-packages. Only the wheel's build (scikit-build
# defines SKBUILD) sets it: CMake pads the build tree's run path with empty
# entries up to the length of the installed one, so that it can be
# rewritten in place, and the loader reads an empty entry as the current
# directory. In the build tree CMake gives the module the wheel's folder
# itself as soon as the module links Arrow.
function(quivel_arrow_module_rpath target)
  if(SKBUILD)
    set_property(TARGET ${target} APPEND PROPERTY INSTALL_RPATH "$ORIGIN/pyarrow")
  endif()
endfunction()
