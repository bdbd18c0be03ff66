# Cross build for 32-bit Windows console programs with MinGW-w64
# (Debian: g++-mingw-w64-i686). Usage:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(VXL_MINGW_PREFIX i686-w64-mingw32)
# Debian ships a -posix and a -win32 thread model, and its plain name is the
# win32 one, which has no std::thread: vxl preview and render need the posix
# one (its winpthread is linked in statically, as below).
find_program(CMAKE_CXX_COMPILER NAMES ${VXL_MINGW_PREFIX}-g++-posix REQUIRED)
# The C compiler links vxlfile.dll, which needs no C++ run time.
find_program(CMAKE_C_COMPILER NAMES ${VXL_MINGW_PREFIX}-gcc-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VXL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VXL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Runs on a bare Windows: the compiler's runtime is linked in, no extra DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# zlib (libz-mingw-w64-dev) is linked in as well, not taken from zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
