# Builds for finding faults rather than for use:
#   KP2_SANITIZE  every target built with the sanitizers KP2_SANITIZERS
#                 names (AddressSanitizer and UndefinedBehaviorSanitizer
#                 unless told otherwise); the first report ends the program.
#   KP2_FUZZ      clang only: the libraries also carry libFuzzer's coverage
#                 instrumentation, and the fuzz targets in fuzz/ are built.
#   KP2_WINDOW    the Qt window, its tests and benchmarks (OFF for a tree that
#                 needs no Qt, such as the sanitizer tree of CI).
option(KP2_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
set(KP2_SANITIZERS "address,undefined" CACHE STRING "The sanitizers of KP2_SANITIZE (-fsanitize=...)")
option(KP2_FUZZ "Build the fuzz targets of fuzz/ (clang's libFuzzer)" OFF)
option(KP2_WINDOW "Build the Qt window" ON)

if(KP2_SANITIZE)
  set(kp2_sanitizers -fsanitize=${KP2_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # The code's own assertions stay on, whatever the build type.
  add_compile_options(${kp2_sanitizers} -UNDEBUG)
  add_link_options(${kp2_sanitizers})
endif()

if(KP2_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KP2_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_subdirectory(${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_BINARY_DIR}/fuzz)
endif()
