# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread model, which
# has std::mutex and friends). The third-party libraries come from scripts/bootstrap-windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DV_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DV_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DV_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${DV_MINGW}-windres)
set(CMAKE_AR ${DV_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${DV_MINGW}-ranlib CACHE FILEPATH "")

if(DEFINED ENV{DV_WINDOWS_DEPS})
  set(DV_WINDOWS_DEPS $ENV{DV_WINDOWS_DEPS} CACHE PATH "Windows third-party libraries")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(DV_WINDOWS_DEPS $ENV{XDG_CACHE_HOME}/dvroduvudivi/windows CACHE PATH "Windows third-party libraries")
else()
  set(DV_WINDOWS_DEPS $ENV{HOME}/.cache/dvroduvudivi/windows CACHE PATH "Windows third-party libraries")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${DV_MINGW} ${DV_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under wine; the runner also serves gtest's discovery when it is used.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
