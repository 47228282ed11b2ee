#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Everything a fresh Debian machine needs, then the whole test suite, built as
# a release is built (Release; the aarch64 suite builds MinSizeRel), with
# warnings as errors. Extra CMake options are passed on; the compiler is
# CMake's choice ($CC, $CXX), e.g.
#   CC=clang-14 CXX=clang++-14 BUILD_DIR=build-clang scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DVARNIK_TESTS=ON -DVARNIK_TOOL=ON -DVARNIK_WERROR=ON "$@"
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure --parallel "$(nproc)"
