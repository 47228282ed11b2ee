#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks in Release and runs them all; each prints its ratio to
# the peers it is measured beside. Pass a name (crc32, md5, codec, query,
# slot, repair, burn, board_time) to run only that one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build-bench} scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DVARNIK_BENCH=ON -DVARNIK_TESTS=OFF -DVARNIK_TOOL=OFF
dir=${BUILD_DIR:-build-bench}/bench
for b in "$dir"/*_bench; do
  name=$(basename "$b" _bench)
  if [ $# -gt 0 ] && [[ ! " $* " == *" $name "* ]]; then continue; fi
  echo "== $name"
  "$b" 2>/dev/null
done
