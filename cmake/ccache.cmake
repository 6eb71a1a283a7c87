# The compiler cache, when ccache is installed (DRUX_CCACHE=OFF goes without).
#
# Every clone shares one cache (ccache's own folder, ~/.cache/ccache unless
# CCACHE_DIR says otherwise), so CI's fresh clone finds what earlier builds
# compiled. For that, nothing in a compilation may name the clone's own path:
# ccache rewrites paths under the source tree relative to the build folder
# (base_dir), the source tree's prefix, absolute or so rewritten, is dropped
# from debug information and file names (-ffile-prefix-map, which ccache also
# applies to the working directory it hashes for debug builds), and test
# programs get the tree's paths only where they use them
# (tests/CMakeLists.txt). The cache holds four configurations of several
# branches, more than ccache's default 5 GB as the runtime grows.
option(DRUX_CCACHE "Compile through ccache when it is installed" ON)
find_program(DRUX_CCACHE_PROGRAM ccache)
find_program(DRUX_ENV_PROGRAM env)
if(DRUX_CCACHE AND DRUX_CCACHE_PROGRAM AND DRUX_ENV_PROGRAM)
  set(launcher ${DRUX_ENV_PROGRAM} CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_MAXSIZE=20G
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime CCACHE_DEPEND=1
      CCACHE_PCH_EXTSUM=1 ${DRUX_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  if(DRUX_PCH)
    # Each precompiled header gets its checksum beside it, which the cache
    # reads instead of the header (cmake/pch_sum.sh).
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/pch_sum.sh ${launcher})
  else()
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
endif()
# Reports of assertions and internal errors, like debug information, then
# name a source file from the top of the tree (drux/term/qrts_copy.cpp),
# wherever the tree was built and whether or not ccache rewrote its path.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
file(RELATIVE_PATH to_source ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" to_source "${to_source}")
if(to_source)
  add_compile_options(-ffile-prefix-map=${to_source}/=)
endif()
