#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The damaged-image repair's cost on aarch64, as guest instructions counted
# under user-mode emulation (the emulator's time means nothing; its count of
# executed instructions is exact): a combination test with the damage in an
# MD5-coded quarter (0) and in a CRC-coded one (1), beside one OpenSSL MD5()
# of 64 bytes (Debian's arm64 libcrypto, fetched with apt-get download and
# used only by the driver), the library's portable MD5 and its multi-message
# path. Goals: a test in an MD5-coded quarter at most 0.35x one MD5(), in a
# CRC-coded one at most 0.5x.
#
# Each figure is a difference between two runs of bench/insn_count_driver.cpp
# at two sizes (2^N - 1 tests, K hashes), so start-up and set-up cancel out.
# The count: qemu logs every block it translates (in_asm) and every run of a
# block (exec; nochain, so that no run bypasses the log), and the runs' blocks'
# instructions are summed. The count is checked once against single-step
# translation, where every block is one instruction.
#
#   scripts/insn-count.sh
#   BUILD_DIR=build-insn-aarch64  BUILD_TYPE=MinSizeRel (as firmware is built; or Release)
#   CPUS="cortex-a53 max"  SEARCH_SIZES="14 16"  MD5_COUNTS="1000 9000"
#
# Installs what it lacks with apt (root or sudo); adds arm64 as a foreign
# architecture for the download, as tests/vm/run.sh arm64 does.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${BUILD_DIR:-build-insn-aarch64}
build_type=${BUILD_TYPE:-MinSizeRel}
cpus=${CPUS:-cortex-a53 max}
read -r n1 n2 <<<"${SEARCH_SIZES:-14 16}"
read -r k1 k2 <<<"${MD5_COUNTS:-1000 9000}"
if ! ((n1 < n2 && k1 < k2)); then
  echo "insn-count: SEARCH_SIZES and MD5_COUNTS each want two sizes, the smaller first" >&2
  exit 2
fi

scripts/setup.sh --only cmake ninja-build g++-aarch64-linux-gnu qemu-user-static
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
as_root() { "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive "$@"; }

# ---- OpenSSL for arm64, staged beside the build (never linked into the library)
stage=$build_dir/openssl-arm64
if [ ! -f "$stage/usr/lib/aarch64-linux-gnu/libcrypto.so.3" ] || [ ! -f "$stage/usr/include/openssl/md5.h" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root dpkg --add-architecture arm64
  fi
  as_root apt-get update -qq
  rm -rf "$stage" "$build_dir/deb"
  mkdir -p "$build_dir/deb"
  # As root apt would otherwise drop to its sandbox user, which cannot write here.
  opts=()
  [ "$(id -u)" -eq 0 ] && opts=(-o APT::Sandbox::User=root)
  (cd "$build_dir/deb" && apt-get download -qq "${opts[@]}" libssl3:arm64 libssl-dev:arm64)
  for deb in "$build_dir"/deb/*.deb; do dpkg-deb -x "$deb" "$stage"; done
  dpkg-deb -f "$build_dir"/deb/libssl3_*.deb Version >"$stage/version"
  rm -rf "$build_dir/deb"
fi
ssl_version=$(cat "$stage/version")

# ---- The library (its static form) and the driver, for aarch64
lib_build=$build_dir/lib
cmake -S . -B "$lib_build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-toolchain.cmake" \
  -DVARNIK_TESTS=OFF -DVARNIK_TOOL=OFF -DVARNIK_BENCH=OFF -DVARNIK_FUZZ=OFF -DVARNIK_WERROR=ON >/dev/null
cmake --build "$lib_build" --target varnik_static -- -j6 >/dev/null
# The driver with the build type's own flags, as CMake would build it.
type_upper=$(echo "$build_type" | tr '[:lower:]' '[:upper:]')
read -r -a type_flags <<<"$(sed -n "s/^CMAKE_CXX_FLAGS_${type_upper}:[A-Z]*=//p" "$lib_build/CMakeCache.txt")"
driver=$build_dir/insn_count_driver
ssl_lib=$stage/usr/lib/aarch64-linux-gnu
aarch64-linux-gnu-g++ -std=c++20 "${type_flags[@]}" -Wall -Wextra -Werror \
  -Iinclude -Isrc -I"$stage/usr/include" -I"$stage/usr/include/aarch64-linux-gnu" \
  bench/insn_count_driver.cpp "$lib_build/libvarnik_static.a" -pthread \
  -L"$ssl_lib" -lcrypto -Wl,-rpath,"$ssl_lib" -o "$driver"
if [ "$(od -An -tx1 -j18 -N2 "$driver" | tr -d ' \n')" != "b700" ]; then
  echo "insn-count: $driver is not an aarch64 ELF file" >&2
  exit 1
fi

# ---- Counting
counter=$build_dir/count.awk
cat >"$counter" <<'EOF'
# in_asm: "IN: symbol", one "0xADDR:  word  mnemonic operands" line per guest
# instruction, a blank line. exec: "Trace 0: HOST [cs_base/pc/flags/cflags]".
# A block is keyed by its guest address; the last translation there counts.
# SIMD: an operand names a vector or FP/SIMD register (v, q, d, s, h, b).
function key(s) { sub(/^0x/, "", s); sub(/^0+/, "", s); return s }
/^IN:/ { inblk = 1; pc = ""; n = 0; v = 0; sym = substr($0, 5); next }
inblk && /^0x/ {
    if (pc == "") pc = key(substr($1, 1, length($1) - 1))
    n++
    ops = $0; sub(/^[^ ]+ +[^ ]+ +[^ ]+ */, "", ops)
    if (ops ~ /(^|[ ,[{])[vqdshb][0-9]+([.,\] }]|$)/) v++
    next
}
inblk && /^$/ {
    if (pc in len && len[pc] != n) relen++
    len[pc] = n; vec[pc] = v; fn[pc] = sym; inblk = 0; next
}
/^Trace / {
    split($4, f, "/"); k = key(f[2])
    if (!(k in len)) { unknown++; next }
    total += len[k]; simd += vec[k]; byfn[fn[k]] += len[k]
    if (fn[k] ~ /md5_blocks64/) { hash += len[k]; hash_simd += vec[k] }
    next
}
END {
    printf "%.0f %.0f %.0f %.0f %d %d\n", total, simd, hash, hash_simd, unknown, relen
    # Per function of the driver (the libraries it loads have no symbols here).
    if (fnfile != "") for (s in byfn) printf "%.0f %s\n", byfn[s], (s == "" ? "(shared libraries, loader)" : s) > fnfile
}
EOF

fifo_dir=$(mktemp -d)
trap 'rm -rf "$fifo_dir"' EXIT
fifo=$fifo_dir/log
mkfifo -m 600 "$fifo"
# count CPU [-singlestep] [-fn FILE] DRIVER-ARGUMENTS: sets total, simd, hash
# and hash_simd (the multi-message MD5's share) of the run, and writes the
# count per function to FILE; the driver's standard output goes to /dev/null.
count() {
  local cpu=$1 extra=() fnfile=
  shift
  if [ "$1" = -singlestep ]; then extra=(-singlestep); shift; fi
  if [ "$1" = -fn ]; then fnfile=$2; shift 2; fi
  QEMU_CPU=$cpu qemu-aarch64-static -L /usr/aarch64-linux-gnu "${extra[@]}" \
    -d in_asm,exec,nochain -D "$fifo" "$driver" "$@" >/dev/null &
  local pid=$! out rc=0
  out=$(awk -v fnfile="$fnfile" -f "$counter" "$fifo")
  wait "$pid" || rc=$?
  if ((rc != 0)); then
    echo "insn-count: the driver failed ($rc) under qemu as $cpu: $*" >&2
    exit 1
  fi
  read -r total simd hash hash_simd unknown relen <<<"$out"
  if ((unknown != 0 || relen != 0)); then
    echo "insn-count: $unknown runs of untranslated blocks, $relen blocks translated again with other lengths ($*)" >&2
    exit 1
  fi
}
# functions A B DIVISOR: the functions that take most of the difference, per unit
functions() {
  awk -v d="$3" 'FNR == NR { n = $1; $1 = ""; a[$0] = n; next }
    { n = $1; $1 = ""; x = (n - a[$0]) / d; if (x >= 1) printf "%9.1f %s\n", x, $0 }' "$1" "$2" |
    sort -rn | head -n 8 | c++filt -p | sed "s/(anonymous namespace):://g; s/^/      /"
}
# per A B DIVISOR: (B - A) / DIVISOR with one decimal
per() { awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN { printf "%.1f", (b - a) / d }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
verdict() { awk -v a="$1" -v b="$2" -v g="$3" 'BEGIN { printf "%s", (a / b <= g ? "met" : "NOT MET") }'; }

commit=$(git rev-parse --short HEAD)
git diff --quiet HEAD -- src include cmake CMakeLists.txt bench/insn_count_driver.cpp || commit="$commit (with changes)"
tests=$(((1 << n2) - (1 << n1)))
hashes=$((k2 - k1))
echo "insn-count: commit $commit, $build_type, GCC $(aarch64-linux-gnu-g++ -dumpfullversion)," \
  "Debian's libcrypto $ssl_version, $(qemu-aarch64-static --version | head -n1)"
echo "insn-count: per test from searches of 2^$n1 - 1 and 2^$n2 - 1 tests, per MD5 from $k1 and $k2 hashes"

first=1
for cpu in $cpus; do
  # The repair must take the NEON path, and that path must hash right.
  path=$(QEMU_CPU=$cpu qemu-aarch64-static -L /usr/aarch64-linux-gnu "$driver" path)
  if [ "$path" != "neon 8" ]; then
    echo "insn-count: the multi-message MD5 path as $cpu is \"$path\", not the NEON one" >&2
    exit 1
  fi
  if ((first)); then
    # The method itself: one instruction per block gives the same count.
    count "$cpu" openssl 100
    by_block=$total
    count "$cpu" -singlestep openssl 100
    by_insn=$total
    if [ "$by_block" != "$by_insn" ]; then
      echo "insn-count: the block count ($by_block) differs from the single-step count ($by_insn)" >&2
      exit 1
    fi
    echo "insn-count: block sums agree with single-step translation ($by_insn instructions for a run of 100 MD5() calls)"
    first=0
  fi

  fns=$build_dir/functions-$cpu
  count "$cpu" -fn "$fns-q0-$n1" search 0 "$n1"; m1=$total h1=$hash hs1=$hash_simd
  count "$cpu" -fn "$fns-q0-$n2" search 0 "$n2"; m2=$total h2=$hash hs2=$hash_simd
  count "$cpu" -fn "$fns-q1-$n1" search 1 "$n1"; c1=$total
  count "$cpu" -fn "$fns-q1-$n2" search 1 "$n2"; c2=$total
  count "$cpu" openssl "$k1"; o1=$total
  count "$cpu" openssl "$k2"; o2=$total
  count "$cpu" portable "$k1"; p1=$total
  count "$cpu" portable "$k2"; p2=$total
  count "$cpu" multi "$k1"; u1=$total
  count "$cpu" multi "$k2"; u2=$total
  if [ "$h2" = "$h1" ] || [ "$hs2" = "$hs1" ]; then
    echo "insn-count: the search in quarter 0 ran no SIMD instruction of the multi-message MD5 as $cpu" >&2
    exit 1
  fi

  md5=$(per "$o1" "$o2" "$hashes")
  t_md5=$(per "$m1" "$m2" "$tests")
  t_crc=$(per "$c1" "$c2" "$tests")
  portable=$(per "$p1" "$p2" "$hashes")
  multi=$(per "$u1" "$u2" "$hashes")
  echo
  echo "aarch64 as $cpu ($path: multi-message MD5 path, lanes)"
  printf '  %-52s %9s  %s\n' "instructions per" "count" "/ one MD5()"
  printf '  %-52s %9s  %s (goal <= 0.35x: %s)\n' "test, damage in an MD5-coded quarter (0)" "$t_md5" \
    "$(ratio "$t_md5" "$md5")" "$(verdict "$t_md5" "$md5" 0.35)"
  printf '  %-52s %9s  %s\n' "  of which the multi-message MD5" "$(per "$h1" "$h2" "$tests")" \
    "$(ratio "$(per "$h1" "$h2" "$tests")" "$md5")"
  printf '  %-52s %9s  %s (goal <= 0.5x: %s)\n' "test, damage in a CRC-coded quarter (1)" "$t_crc" \
    "$(ratio "$t_crc" "$md5")" "$(verdict "$t_crc" "$md5" 0.5)"
  printf '  %-52s %9s  %s\n' "OpenSSL MD5() of 64 bytes" "$md5" "1.00x"
  printf '  %-52s %9s  %s\n' "portable MD5 of 64 bytes (KQ_MD5_Init/Update/Final)" "$portable" \
    "$(ratio "$portable" "$md5")"
  printf '  %-52s %9s  %s\n' "message through the multi-message path" "$multi" "$(ratio "$multi" "$md5")"
  printf '  %-52s %9s\n' "  SIMD instructions in it, per test in quarter 0" "$(per "$hs1" "$hs2" "$tests")"
  echo "  where a test's instructions go (quarter 0, then quarter 1):"
  functions "$fns-q0-$n1" "$fns-q0-$n2" "$tests"
  echo "      --"
  functions "$fns-q1-$n1" "$fns-q1-$n2" "$tests"
done
