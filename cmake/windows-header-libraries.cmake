# Header-only libraries of the build machine (Debian's CLI11 and nlohmann
# JSON) for a build for Windows. Their own package files point at
# /usr/include, which must not reach the cross compiler (it would find the
# host's C library there), so only their folders are staged, and small
# package files for the cross build name them.
set(kp2_staged ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${kp2_staged}/include ${kp2_staged}/CLI11 ${kp2_staged}/nlohmann_json)

function(kp2_stage_headers package target folder)
  if(NOT EXISTS /usr/include/${folder})
    return()  # not installed: find_package in the project reports it
  endif()
  file(CREATE_LINK /usr/include/${folder} ${kp2_staged}/include/${folder} SYMBOLIC)
  file(WRITE ${kp2_staged}/${package}/${package}Config.cmake "\
if(NOT TARGET ${target})
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${kp2_staged}/include\")
endif()
")
  set(${package}_DIR ${kp2_staged}/${package} CACHE PATH "" FORCE)
endfunction()

kp2_stage_headers(CLI11 CLI11::CLI11 CLI)
kp2_stage_headers(nlohmann_json nlohmann_json::nlohmann_json nlohmann)
