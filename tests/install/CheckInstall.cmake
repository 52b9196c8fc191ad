# cmake -P driver of the install test. Inputs (all -D):
#   BUILD_DIR            the SelvarKit build tree to install
#   WORK_DIR             scratch directory, wiped on every run
#   CONSUMER_SOURCE_DIR  the consumer project
#   CONFIG               build configuration of the tree (may be empty)
#   GENERATOR            CMake generator for the consumer
#   CXX_COMPILER         C++ compiler the library was built with
#   SANITIZER_FLAGS      compile and link flags of the library's sanitizers (may be empty)
#   EXAMPLE_SOURCE_DIR   the examples/ project, built here with find_package too (optional)
cmake_minimum_required(VERSION 3.25)

foreach(_var BUILD_DIR WORK_DIR CONSUMER_SOURCE_DIR GENERATOR CXX_COMPILER)
  if(NOT DEFINED ${_var} OR "${${_var}}" STREQUAL "")
    message(FATAL_ERROR "CheckInstall.cmake: -D${_var}= is required")
  endif()
endforeach()

set(_prefix ${WORK_DIR}/prefix)
set(_cmake_build ${WORK_DIR}/consumer-cmake)
set(_pc_build ${WORK_DIR}/consumer-pkgconfig)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${_pc_build})

# Runs a command, echoing it; any failure ends the test with its output.
function(run_step what)
  message(STATUS "${what}: ${ARGN}")
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0)
    message("${_out}")
    message(FATAL_ERROR "${what} failed (${_rc})")
  endif()
  set(STEP_OUTPUT "${_out}" PARENT_SCOPE)
endfunction()

# 1. Install.
set(_config_args)
if(CONFIG)
  set(_config_args --config ${CONFIG})
endif()
run_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${_prefix} ${_config_args})
if(NOT EXISTS ${_prefix}/include/SelvarKit/SelvarKit.h)
  message(FATAL_ERROR "install put no include/SelvarKit/SelvarKit.h under ${_prefix}")
endif()

# The umbrella header includes every installed header, so one include gives the whole API.
file(READ ${_prefix}/include/SelvarKit/SelvarKit.h _umbrella)
file(GLOB_RECURSE _headers RELATIVE ${_prefix}/include/SelvarKit ${_prefix}/include/SelvarKit/*/*.h)
foreach(_header IN LISTS _headers)
  string(FIND "${_umbrella}" "#include \"${_header}\"" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "SelvarKit.h does not include the installed header ${_header}")
  endif()
endforeach()

# 2. find_package(SelvarKit) from a separate project.
set(_build_type_args)
if(CONFIG)
  set(_build_type_args -DCMAKE_BUILD_TYPE=${CONFIG})
endif()
run_step("configure consumer" ${CMAKE_COMMAND}
  -S ${CONSUMER_SOURCE_DIR} -B ${_cmake_build} -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_PREFIX_PATH=${_prefix}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
  "-DCMAKE_CXX_FLAGS=${SANITIZER_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZER_FLAGS}"
  ${_build_type_args})
file(STRINGS ${_cmake_build}/CMakeCache.txt _found REGEX "^SelvarKit_DIR:")
string(FIND "${_found}" "${_prefix}/" _at)
if(NOT _at GREATER -1)
  message(FATAL_ERROR "the consumer found a SelvarKit other than the one installed under ${_prefix}: ${_found}")
endif()
run_step("build consumer" ${CMAKE_COMMAND} --build ${_cmake_build} ${_config_args})
find_program(_consumer consumer PATHS ${_cmake_build} ${_cmake_build}/${CONFIG} NO_DEFAULT_PATH REQUIRED)
run_step("run consumer (find_package)" ${_consumer})
message(STATUS "${STEP_OUTPUT}")

# The application in examples/, against the same installed package; it needs a server to run
# (install_example_fetch runs it against Apache).
if(EXAMPLE_SOURCE_DIR)
  run_step("configure example" ${CMAKE_COMMAND}
    -S ${EXAMPLE_SOURCE_DIR} -B ${WORK_DIR}/example -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_PREFIX_PATH=${_prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    "-DCMAKE_CXX_FLAGS=${SANITIZER_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZER_FLAGS}"
    ${_build_type_args})
  run_step("build example" ${CMAKE_COMMAND} --build ${WORK_DIR}/example ${_config_args})
endif()

# 3. pkg-config selvarkit: compile and run the same program with the flags it gives.
find_program(_pkg_config pkg-config REQUIRED)
file(GLOB_RECURSE _pc_files ${_prefix}/*/selvarkit.pc)
if(NOT _pc_files)
  message(FATAL_ERROR "install put no selvarkit.pc under ${_prefix}")
endif()
list(GET _pc_files 0 _pc_file)
get_filename_component(_pc_dir ${_pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${_pc_dir})
run_step("pkg-config libdir" ${_pkg_config} --variable=libdir selvarkit)
string(STRIP "${STEP_OUTPUT}" _pc_libdir)
set(_pc_static)
if(EXISTS ${_pc_libdir}/libselvarkit.so)
elseif(EXISTS ${_pc_libdir}/libselvarkit.a)
  set(_pc_static --static)
else()
  message(FATAL_ERROR "pkg-config's libdir ${_pc_libdir} holds no libselvarkit")
endif()
run_step("pkg-config" ${_pkg_config} --cflags --libs ${_pc_static} selvarkit)
string(STRIP "${STEP_OUTPUT}" _pc_flags)
message(STATUS "pkg-config selvarkit: ${_pc_flags}")
separate_arguments(_pc_flags UNIX_COMMAND "${_pc_flags}")
separate_arguments(_san UNIX_COMMAND "${SANITIZER_FLAGS}")
run_step("compile consumer (pkg-config)" ${CXX_COMPILER} ${_san}
  ${CONSUMER_SOURCE_DIR}/main.cpp -o ${_pc_build}/consumer ${_pc_flags} -Wl,-rpath,${_pc_libdir})
run_step("run consumer (pkg-config)" ${_pc_build}/consumer)
message(STATUS "${STEP_OUTPUT}")
