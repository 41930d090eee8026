# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 GCC, in its POSIX
# thread variant (std::thread and std::mutex need it), e.g.
#   cmake -S . -B build/windows --toolchain cmake/mingw-w64-x86_64.cmake \
#         -DCMAKE_FIND_ROOT_PATH=$PWD/build/windows-deps/install
# scripts/windows.sh builds the libraries this needs and does exactly that.
#
# Everything is linked statically (libgcc, libstdc++, winpthread and every
# library found), so an .exe needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVINT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVINT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVINT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVINT_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KORVINT_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KORVINT_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers only from the MinGW tree and from prefixes the
# caller adds through CMAKE_FIND_ROOT_PATH (the built dependencies); build
# tools from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${KORVINT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CMake's Windows platform settings, read after this file, make find_library
# prefer import libraries (libz.dll.a); projects here name archives instead.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# try_run and CTest start Windows programs through Wine.
find_program(KORVINT_WINE NAMES wine wine64)
if(KORVINT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVINT_WINE})
endif()
