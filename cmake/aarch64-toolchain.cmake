# SPDX-License-Identifier: MIT
# Cross build for the boards' 64-bit ARM Linux with Debian's GCC cross
# compiler (g++-aarch64-linux-gnu). Test binaries run through user-mode
# emulation (qemu-user-static), so ctest and test discovery work unchanged on
# an x86-64 build host: scripts/cross-test.sh drives it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VARNIK_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VARNIK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VARNIK_CROSS_TRIPLE}-g++)

# The cross runtime (libc, libstdc++, the dynamic loader) lives here; headers
# and libraries come only from it, build tools from the host.
set(VARNIK_CROSS_SYSROOT /usr/${VARNIK_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${VARNIK_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# binfmt_misc is not always mounted on build hosts, so the emulator is named
# explicitly; -L makes it load the target's dynamic loader and libraries from
# the cross runtime.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static;-L;${VARNIK_CROSS_SYSROOT})
