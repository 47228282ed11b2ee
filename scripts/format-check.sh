#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every C and C++ source under src/, tools/, tests/, bench/, fuzz/ and
# examples/ as clang-format (.clang-format, Debian 12's clang-format 14)
# writes it. Lists the files that differ and fails; `scripts/format-check.sh
# --fix` rewrites them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --only clang-format git
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' | grep -E '^(src|tools|tests|bench|fuzz|examples)/')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if ((${#bad[@]})); then
  printf 'format-check: not as clang-format writes it: %s\n' "${bad[@]}" >&2
  echo "format-check: scripts/format-check.sh --fix rewrites them" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files as clang-format writes them"
