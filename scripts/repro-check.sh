#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two builds of the library in two different directories, with the same
# SOURCE_DATE_EPOCH, give the same bytes: the shared library (build ID
# included) and the static archive. Fails on any difference.
#
#   scripts/repro-check.sh                    the library, two build directories
#   scripts/repro-check.sh --packages DIR     the amd64 packages in DIR (made by
#                                             scripts/package.sh) against a second
#                                             package build in another directory
set -euo pipefail
cd "$(dirname "$0")/.."
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 1700000000)}

if [ "${1:-}" = "--packages" ]; then
  ref=$(cd "$2" && pwd)
  scratch=$(mktemp -d /tmp/varnik-repro-XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  other=$scratch/elsewhere/packages
  mkdir -p "$other"
  SOURCE_DATE_EPOCH=$epoch ARCHES=amd64 scripts/package.sh "$other" >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log"; exit 1; }
  status=0 n=0
  for f in "$ref"/*_amd64.deb "$ref"/*_amd64.ddeb; do
    b=$(basename "$f")
    n=$((n + 1))
    if cmp -s "$f" "$other/$b"; then
      echo "repro: $b identical ($(sha256sum <"$f" | cut -c1-16))"
    else
      echo "repro: $b differs between $ref and $other" >&2
      status=1
    fi
  done
  ((n > 0)) || { echo "repro: no amd64 packages in $ref" >&2; exit 1; }
  exit $status
fi
one=build-repro
two=$(mktemp -d /tmp/varnik-repro-XXXXXX)/elsewhere/build
trap 'rm -rf "$(dirname "$(dirname "$two")")"' EXIT
for dir in "$one" "$two"; do
  SOURCE_DATE_EPOCH=$epoch cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DVARNIK_TESTS=OFF -DVARNIK_TOOL=OFF -DVARNIK_BENCH=OFF -DVARNIK_FUZZ=OFF -DVARNIK_STATIC=ON \
    -DVARNIK_WERROR=ON >/dev/null
  SOURCE_DATE_EPOCH=$epoch cmake --build "$dir" --parallel "$(nproc)" >/dev/null
done
status=0
for f in libvarnik.so.1.0.1 libvarnik.a; do
  if cmp -s "$one/$f" "$two/$f"; then
    echo "repro: $f identical ($(sha256sum <"$one/$f" | cut -c1-16))"
  else
    echo "repro: $f differs between $one and $two" >&2
    status=1
  fi
done
exit $status
