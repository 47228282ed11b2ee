#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds LibVarnik, the varnik tool and the whole unit and end-to-end suite
# for 64-bit ARM with the GCC cross compiler (MinSizeRel, as firmware is
# built) and runs every test as an aarch64 binary under user-mode emulation
# (the ARM CRC-32 path is chosen at run time there, as on a board). The
# tool's tests start the aarch64 tool through the emulator too. Installs what
# it lacks with apt (root or sudo).
#
#   scripts/cross-test.sh [extra CMake options]
#   BUILD_DIR=build-target-aarch64 by default.
#
# User-mode emulation does not pass MTD requests to a kernel; the real drivers
# are exercised by tests/vm/run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-target-aarch64}

scripts/setup.sh --only cmake ninja-build g++-aarch64-linux-gnu qemu-user-static googletest \
  libcli11-dev nlohmann-json3-dev

# The tool's two libraries (CLI11, nlohmann json) are header-only, the same
# for every architecture. The toolchain searches only the cross runtime, so
# they are staged in a prefix of their own: their headers alone (never the
# host's /usr/include on the cross compiler's path) and their CMake files,
# which find the headers relative to themselves.
mkdir -p "$build_dir"
stage=$(cd "$build_dir" && pwd)/header-only
rm -rf "$stage"
mkdir -p "$stage/include" "$stage/share/cmake"
ln -s /usr/include/CLI "$stage/include/CLI"
ln -s /usr/include/nlohmann "$stage/include/nlohmann"
cp -r /usr/share/cmake/CLI11 /usr/share/cmake/nlohmann_json "$stage/share/cmake/"

# Extra options may choose another build type.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-toolchain.cmake" \
  -DCLI11_DIR="$stage/share/cmake/CLI11" -Dnlohmann_json_DIR="$stage/share/cmake/nlohmann_json" \
  -DVARNIK_TESTS=ON -DVARNIK_TOOL=ON -DVARNIK_BENCH=OFF -DVARNIK_WERROR=ON "$@" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"

# The emulator must really run aarch64 code: a host binary here would hide a
# broken toolchain set-up behind green tests.
lib=$(find "$build_dir" -maxdepth 1 -name 'libvarnik.so*' -type f | head -n1)
tool=$build_dir/tools/varnik/varnik
for bin in "$lib" "$tool"; do
  file_info=$(od -An -tx1 -j18 -N2 "$bin" | tr -d ' \n')
  if [ "$file_info" != "b700" ]; then
    echo "cross-test: $bin is not an aarch64 ELF file (e_machine $file_info)" >&2
    exit 1
  fi
done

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

# The tool's tests start the tool themselves; the host cannot run an aarch64
# binary without binfmt_misc, so they start it through the emulator.
emulator="qemu-aarch64-static -L /usr/aarch64-linux-gnu"
export VARNIK_TOOL_EMULATOR=$emulator
# The power-loss runner's plan under the emulator: every operation boundary
# on every geometry (the native suite adds every 64th byte on one).
export VARNIK_POWERCUT_MODE=${VARNIK_POWERCUT_MODE:-ops}
# The demo script runs the tool by its path ($VARNIK): here through a wrapper
# that starts it under the emulator, after the suite.
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" -E '^tool_demo_story$'
wrapper=$build_dir/varnik-emulated
printf '#!/bin/sh\nexec %s %s "$@"\n' "$emulator" "$(cd "$(dirname "$tool")" && pwd)/varnik" >"$wrapper"
chmod +x "$wrapper"
VARNIK=$(cd "$build_dir" && pwd)/varnik-emulated scripts/demo-story.sh >/dev/null
echo "cross-test: the demo story passed on the aarch64 tool"
