# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX thread model, for
# std::thread and std::mutex). Programs link the C++ runtime in statically, so that they run
# without the compiler's DLLs beside them; the tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANTORIX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VANTORIX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTORIX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTORIX_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VANTORIX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Tests (and anything else run at build or test time) go through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
