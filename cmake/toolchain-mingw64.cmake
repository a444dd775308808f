# Cross build for 64-bit Windows with Debian's mingw-w64, posix thread variant
# (Asio's timers need the C++ threads of that variant).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SONDAR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SONDAR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SONDAR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SONDAR_MINGW_TRIPLET}-windres)

# Look for headers and libraries only in the mingw tree, never in /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${SONDAR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 API level; Asio refuses to build without one.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601")
# Static runtime, so the executables need only the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The .rc files hold Czech texts in UTF-8.
set(CMAKE_RC_FLAGS_INIT "-c 65001")
# Release executables without symbols: the probe travels inside Sondar.exe.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
