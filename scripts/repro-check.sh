#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two builds of the library in two different directories, with the same
# SOURCE_DATE_EPOCH, give the same bytes: the shared library (build ID
# included) and the static archive. Fails on the first difference.
set -euo pipefail
cd "$(dirname "$0")/.."
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 1700000000)}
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
