# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (the -posix variant,
# which has std::thread). Libraries come only from the Windows dependencies
# folder that tools/build_windows.sh fills, never from the Linux system.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(DEFINED ENV{LEDBRIDGE_WINDOWS_DEPS})
  set(LEDBRIDGE_WINDOWS_DEPS $ENV{LEDBRIDGE_WINDOWS_DEPS})
else()
  get_filename_component(LEDBRIDGE_WINDOWS_DEPS
    "${CMAKE_CURRENT_LIST_DIR}/../.cache/windows-deps/prefix" ABSOLUTE)
endif()
set(CMAKE_FIND_ROOT_PATH ${LEDBRIDGE_WINDOWS_DEPS} /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++, libgcc and winpthread go inside each .exe, so it needs only the
# DLLs that ship with Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ZLIB_USE_STATIC_LIBS ON)

# ctest runs the Windows test programs through Wine, in a prefix of the
# repository's cache rather than the user's ~/.wine.
find_program(LEDBRIDGE_WINE wine)
if(LEDBRIDGE_WINE)
  if(DEFINED ENV{WINEPREFIX})
    set(LEDBRIDGE_WINE_PREFIX $ENV{WINEPREFIX})
  else()
    get_filename_component(LEDBRIDGE_WINE_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../.cache/wine" ABSOLUTE)
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEDEBUG=-all
    WINEPREFIX=${LEDBRIDGE_WINE_PREFIX} ${LEDBRIDGE_WINE})
endif()
