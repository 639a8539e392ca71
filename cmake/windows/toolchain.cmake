# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the posix
# thread model: std::thread and std::jthread need it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOLVANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOLVANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVANE_MINGW}-windres)
set(CMAKE_AR ${TOLVANE_MINGW}-gcc-ar-posix)
set(CMAKE_RANLIB ${TOLVANE_MINGW}-gcc-ranlib-posix)

# The cross-built dependencies first, then MinGW's own root; programs (protoc)
# come from the build machine.
if(NOT TOLVANE_WINDOWS_PREFIX AND DEFINED ENV{TOLVANE_WINDOWS_PREFIX})
  set(TOLVANE_WINDOWS_PREFIX $ENV{TOLVANE_WINDOWS_PREFIX})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVANE_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH ${TOLVANE_WINDOWS_PREFIX} /usr/${TOLVANE_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: the program is one .exe that needs no DLL beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
