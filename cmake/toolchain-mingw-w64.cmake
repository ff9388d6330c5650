# Cross-compiles for 64-bit Windows with Debian's mingw-w64 in the posix thread model (the win32 model has no
# std::thread or std::mutex). The executables link their C and C++ runtimes statically, so they need only the DLLs
# that come with Windows.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake -DORVESSA_WIN_DEPS_PREFIX=<prefix> ...
#
# ORVESSA_WIN_DEPS_PREFIX is the folder printed by scripts/build-windows-deps.sh (also read from the environment).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVESSA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVESSA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVESSA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVESSA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ORVESSA_MINGW_TRIPLE}-ar)
set(CMAKE_RANLIB ${ORVESSA_MINGW_TRIPLE}-ranlib)

if(NOT ORVESSA_WIN_DEPS_PREFIX AND DEFINED ENV{ORVESSA_WIN_DEPS_PREFIX})
  set(ORVESSA_WIN_DEPS_PREFIX "$ENV{ORVESSA_WIN_DEPS_PREFIX}")
endif()
# try_compile projects run this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVESSA_WIN_DEPS_PREFIX)

# Headers, libraries and package files come from the compiler's own folder and the dependency cache, never from
# the build machine's /usr; programs (code generators, wine) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVESSA_MINGW_TRIPLE})
if(ORVESSA_WIN_DEPS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ORVESSA_WIN_DEPS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: a dependency must not turn into a DLL the program would have to carry.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under wine on the build machine; its environment (WINEPREFIX, a running wineserver) is set up by
# the caller. Tests are listed when ctest runs, so building needs no wine.
find_program(ORVESSA_WINE wine)
if(ORVESSA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVESSA_WINE})
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
