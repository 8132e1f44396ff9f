# Sourced by the scripts that build: the compilers go through ccache (a
# package of setup.sh), whose cache is kept per machine like Qt for Windows,
# so that a build of a tree built before on this machine takes minutes
# instead of a quarter of an hour. CMake takes the launcher from the
# environment when it first configures a build folder.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  # Paths relative to the tree, so that every clone of it shares the cache.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
fi
