# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (posix
# threads, so std::thread and std::mutex work). Programs are linked
# statically: an exe imports only the DLLs that come with Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KP2_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KP2_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KP2_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KP2_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KP2_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KP2_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries, headers and packages come from the cross tree only (and from
# folders a project adds, such as a Qt built for Windows); programs that run
# during the build are the host's.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${KP2_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
