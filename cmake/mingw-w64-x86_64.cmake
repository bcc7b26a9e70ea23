# Cross-builds corvex.exe for 64-bit Windows with Debian's mingw-w64 (the
# -posix thread model, for std::thread). Use:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CORVEX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVEX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVEX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVEX_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${CORVEX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# One file that runs from a plain folder: no libstdc++, libgcc or
# winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The programs run under Wine here.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
