#!/usr/bin/env bash
# Everything a fresh Debian machine needs, then the demo on a simulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec scripts/demo-story.sh "$@"
