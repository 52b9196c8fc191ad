# Applies SELVARKIT_SANITIZE to everything built in this tree (library, tests, benchmarks).
if(SELVARKIT_SANITIZE)
  set(_san_flags -fsanitize=${SELVARKIT_SANITIZE} -fno-omit-frame-pointer -g)
  if(SELVARKIT_SANITIZE MATCHES "undefined")
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san_flags})
  add_link_options(${_san_flags})
  string(REPLACE ";" " " SELVARKIT_SANITIZER_FLAGS "${_san_flags}")
endif()

# SELVARKIT_BUILD_FUZZ: everything gets libFuzzer's coverage instrumentation and ASan+UBSan;
# only the fuzz targets link libFuzzer itself (-fsanitize=fuzzer, in fuzz/CMakeLists.txt).
if(SELVARKIT_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "SELVARKIT_BUILD_FUZZ needs clang (libFuzzer); configure with CMAKE_CXX_COMPILER=clang++")
  endif()
  if(SELVARKIT_SANITIZE)
    message(FATAL_ERROR "SELVARKIT_BUILD_FUZZ brings its own sanitizers; leave SELVARKIT_SANITIZE empty")
  endif()
  set(_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                  -fno-omit-frame-pointer -g -O1)
  add_compile_options(${_fuzz_flags})
  add_link_options(-fsanitize=address,undefined)
endif()
