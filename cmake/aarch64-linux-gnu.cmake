# Cross-builds for 64-bit ARM Linux (Debian's arm64, as on the usual ARM
# single-board computers) with Debian's cross compiler. Libraries and their
# pkg-config files come from the machine's arm64 packages (dpkg multiarch:
# /usr/lib/aarch64-linux-gnu), never from its own architecture's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers shared by every architecture stay in /usr/include; libraries are
# looked up only in the arm64 folders (CMAKE_LIBRARY_ARCHITECTURE) and the
# cross compiler's own root.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs made at build time (the manual pages from --help) run under
# qemu-user, with the arm64 system's loader and C library (libc6:arm64, in
# /lib), which they link: the cross compiler's loader in
# /usr/aarch64-linux-gnu is another build, and hangs at the first thread
# when paired with the system's libc.so.6.
find_program(LEDBRIDGE_QEMU_AARCH64 qemu-aarch64)
if(LEDBRIDGE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LEDBRIDGE_QEMU_AARCH64} -L /)
endif()
