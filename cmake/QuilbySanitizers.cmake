# Instrumented builds, each in a build folder of its own and with clang
# (Debian 12: clang-19, libclang-rt-19-dev, libfuzzer-19-dev):
#
#   QUILBY_SANITIZE  every target with AddressSanitizer and UndefinedBehaviorSanitizer;
#                    any finding ends the process with an error.
#   QUILBY_FUZZ      the libFuzzer targets in tests/fuzz, with the code they reach
#                    instrumented for coverage and both sanitizers.
#
#   CC=clang-19 CXX=clang++-19 cmake -S . -B build-asan -DQUILBY_SANITIZE=ON
#   CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -DQUILBY_FUZZ=ON
option(QUILBY_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer (clang)" OFF)
option(QUILBY_FUZZ "Build the libFuzzer targets in tests/fuzz (clang)" OFF)
# The sanitizers of a fuzzing build. Long runs may leave AddressSanitizer out
# ("undefined"): several times the executions a second, and the corpus they
# grow can be replayed on a build with both (-runs=0).
set(QUILBY_FUZZ_SANITIZERS "address,undefined" CACHE STRING "Sanitizers of the fuzz targets")

if(QUILBY_SANITIZE OR QUILBY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
    message(FATAL_ERROR
      "QUILBY_SANITIZE and QUILBY_FUZZ need clang 17 or later (Debian 12: clang-19); "
      "configure with CC=clang-19 CXX=clang++-19 in a build folder of its own")
  endif()
  if(QUILBY_FUZZ AND NOT QUILBY_SANITIZE)
    set(quilby_sanitizers ${QUILBY_FUZZ_SANITIZERS})
  else()
    set(quilby_sanitizers address,undefined)
  endif()
  set(quilby_sanitizer_flags -fsanitize=${quilby_sanitizers} -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_compile_options(${quilby_sanitizer_flags})
  add_link_options(${quilby_sanitizer_flags})
  # The runtimes' default options and the third-party leak suppressions, in
  # every program built from here on (tests/sanitizers/sanitizer_defaults.cpp).
  string(REGEX MATCH "^[0-9]+" quilby_clang_major "${CMAKE_CXX_COMPILER_VERSION}")
  find_program(QUILBY_LLVM_SYMBOLIZER NAMES llvm-symbolizer-${quilby_clang_major} llvm-symbolizer)
  add_library(quilby_sanitizer_defaults OBJECT
              ${CMAKE_CURRENT_LIST_DIR}/../tests/sanitizers/sanitizer_defaults.cpp)
  target_compile_definitions(quilby_sanitizer_defaults PRIVATE
    "QUILBY_UBSAN_SUPPRESSIONS=\":suppressions=${CMAKE_CURRENT_LIST_DIR}/../tests/sanitizers/ubsan.supp\"")
  if(QUILBY_LLVM_SYMBOLIZER)
    target_compile_definitions(quilby_sanitizer_defaults PRIVATE
      "QUILBY_SYMBOLIZER=\":external_symbolizer_path=${QUILBY_LLVM_SYMBOLIZER}\"")
  endif()
  link_libraries(quilby_sanitizer_defaults)
  if(QUILBY_FUZZ)
    # Coverage for libFuzzer everywhere; only the fuzz targets link its main().
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT APPLE)
  # Debian keeps the GNU Objective-C runtime's headers (libobjc-12-dev) in
  # GCC's private include folder, which clang does not search; that folder
  # cannot be added whole (its intrinsics headers are GCC's), so a folder of
  # the build links to the objc headers alone. clang finds libobjc itself.
  file(GLOB quilby_gcc_objc_dirs /usr/lib/gcc/*/*/include/objc)
  find_path(QUILBY_GCC_OBJC_HEADERS message.h PATHS ${quilby_gcc_objc_dirs} NO_DEFAULT_PATH)
  if(QUILBY_GCC_OBJC_HEADERS)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/objc-headers)
    file(CREATE_LINK ${QUILBY_GCC_OBJC_HEADERS} ${CMAKE_BINARY_DIR}/objc-headers/objc SYMBOLIC)
    include_directories(SYSTEM ${CMAKE_BINARY_DIR}/objc-headers)
  endif()
endif()
