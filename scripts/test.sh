#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Everything a fresh Debian machine needs, then the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DVARNIK_TESTS=ON -DVARNIK_TOOL=ON
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure --parallel "$(nproc)"
