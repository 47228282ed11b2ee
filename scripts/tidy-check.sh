#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-tidy (Debian 12's clang-tidy 14, the checks of .clang-tidy) on every
# C++ source under src/, tools/ and tests/, from a clang-14 build's compile
# commands (BUILD_DIR, default build-tidy; configured here when it has none).
# Any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build-tidy}
scripts/setup.sh --only clang-14 clang-tidy-14 cmake ninja-build libgtest-dev libgmock-dev \
  libcli11-dev nlohmann-json3-dev
if [ ! -f "$build/compile_commands.json" ]; then
  # The tool's unity build would hide its files from the compile commands.
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DVARNIK_TESTS=ON -DVARNIK_TOOL=ON -DVARNIK_TOOL_UNITY=OFF \
    -DVARNIK_BENCH=OFF -DVARNIK_FUZZ=OFF >/dev/null
fi
t0=$SECONDS
rc=0
run-clang-tidy-14 -p "$build" -quiet -j "$(nproc)" "$root/(src|tools|tests)/.*\.cpp\$" >"$build/tidy.log" 2>&1 || rc=$?
if ((rc != 0)) || grep -qE '(warning|error): |LLVM ERROR' "$build/tidy.log"; then
  if grep -qE '(warning|error): ' "$build/tidy.log"; then
    sed 's/\x1b\[[0-9;]*m//g' "$build/tidy.log" | grep -E '(warning|error): ' | sort -u >&2
  else
    tail -n 20 "$build/tidy.log" >&2
  fi
  echo "tidy-check: findings or a failed run above (the whole log: $build/tidy.log)" >&2
  exit 1
fi
echo "tidy-check: $(grep -c '"file"' "$build/compile_commands.json") units, no finding ($((SECONDS - t0)) s)"
