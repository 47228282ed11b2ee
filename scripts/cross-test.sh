#!/usr/bin/env bash
# Builds LibVarnik and its whole unit and end-to-end suite for 64-bit ARM with
# the GCC cross compiler and runs every test as an aarch64 binary under
# user-mode emulation (the ARM CRC-32 path is chosen at run time there, as on a
# board). Installs what it lacks with apt (root or sudo).
#
#   scripts/cross-test.sh [extra CMake options]
#   BUILD_DIR=build-target-aarch64 by default.
#
# User-mode emulation does not pass MTD requests to a kernel; the real drivers
# are exercised by tests/vm/run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-target-aarch64}

scripts/setup.sh --only cmake ninja-build g++-aarch64-linux-gnu qemu-user-static googletest

cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-toolchain.cmake" \
  -DVARNIK_BENCH=OFF -DVARNIK_TOOL=OFF "$@" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"

# The emulator must really run aarch64 code: a host binary here would hide a
# broken toolchain set-up behind green tests.
lib=$(find "$build_dir" -maxdepth 1 -name 'libvarnik.so*' -type f | head -n1)
file_info=$(od -An -tx1 -j18 -N2 "$lib" | tr -d ' \n')
if [ "$file_info" != "b700" ]; then
  echo "cross-test: $lib is not an aarch64 ELF file (e_machine $file_info)" >&2
  exit 1
fi

# The emulated CPU is a Cortex-A53, a core of the boards' class: code that
# needs more than it offers fails here instead of on a board. It reports the
# CRC32 instructions, so the codec's tests choose and compare the ARM CRC path;
# make sure of that before trusting them.
export QEMU_CPU=${QEMU_CPU:-cortex-a53}
probe=$build_dir/hwcap_probe
printf '%s\n' '#include <sys/auxv.h>' '#include <asm/hwcap.h>' \
  'int main(void) { return (getauxval(AT_HWCAP) & HWCAP_CRC32) ? 0 : 1; }' |
  aarch64-linux-gnu-gcc -x c -o "$probe" -
if ! qemu-aarch64-static -L /usr/aarch64-linux-gnu "$probe"; then
  echo "cross-test: the emulated $QEMU_CPU does not report CRC32; the ARM CRC path would go untested" >&2
  exit 1
fi

ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)"
