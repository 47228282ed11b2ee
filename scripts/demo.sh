#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Everything a fresh Debian machine needs, then the demo on a simulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DVARNIK_TOOL=ON
exec scripts/demo-story.sh "$@"
