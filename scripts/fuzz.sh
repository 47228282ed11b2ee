#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers, separate build directory) and runs each one from its committed
# seed corpus for a bounded time.
#
#   scripts/fuzz.sh                   every target for $FUZZ_SECONDS (10) seconds,
#                                        $FUZZ_JOBS ($(nproc)) targets at once
#   scripts/fuzz.sh repair_fuzz ...   only the named targets
#   FUZZ_RUNS=10000000 scripts/fuzz.sh   a campaign: that many executions per
#                                        target, $FUZZ_JOBS ($(nproc)) targets at once
#
# New inputs go to $BUILD_DIR/corpus/<target>/ (the committed seeds stay as
# they are); a crash leaves its input in $BUILD_DIR/artifacts/ and fails the
# run. Each target's last libFuzzer line (executions, time) is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-10}
runs=${FUZZ_RUNS:-}
jobs=${FUZZ_JOBS:-$(nproc)}

if ! command -v clang++-14 >/dev/null || ! compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a" >/dev/null; then
    scripts/setup.sh clang-14 libclang-rt-14-dev
fi

t0=$SECONDS
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNIK_FUZZ=ON -DVARNIK_TESTS=OFF -DVARNIK_BENCH=OFF \
    -DVARNIK_TOOL=OFF -DVARNIK_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)" --target fuzz_all
echo "fuzz: build: $((SECONDS - t0)) s"

targets=("$@")
if ((${#targets[@]} == 0)); then
    for src in fuzz/*_fuzz.cpp; do
        targets+=("$(basename "$src" .cpp)")
    done
fi

# A fuzzer never needs the library's own lines; libFuzzer keeps its own.
common=(-close_fd_mask=3 -rss_limit_mb=2048 -timeout=20 -print_final_stats=1)
if [ -n "$runs" ]; then
    limit=(-runs="$runs")
else
    limit=(-max_total_time="$seconds")
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

mkdir -p "$build_dir/artifacts" "$build_dir/logs"
run_one() {
    local t=$1 start=$SECONDS
    mkdir -p "$build_dir/corpus/$t"
    if "$build_dir/fuzz/$t" "${common[@]}" "${limit[@]}" -artifact_prefix="$build_dir/artifacts/$t-" \
        "$build_dir/corpus/$t" "fuzz/corpus/$t" >"$build_dir/logs/$t.log" 2>&1; then
        local done_line execs
        done_line=$(grep -E '^Done [0-9]+ runs' "$build_dir/logs/$t.log" | tail -1 || true)
        execs=$(grep -E 'stat::number_of_executed_units' "$build_dir/logs/$t.log" | tail -1 | awk '{print $2}')
        echo "fuzz: $t: ok, ${execs:-?} executions in $((SECONDS - start)) s${done_line:+ ($done_line)}"
    else
        echo "fuzz: $t: FAILED after $((SECONDS - start)) s; log $build_dir/logs/$t.log:"
        grep -E 'ERROR|SUMMARY|runtime error|==[0-9]+==' "$build_dir/logs/$t.log" | head -20
        return 1
    fi
}

status=0
running=0
for t in "${targets[@]}"; do
    if [ ! -x "$build_dir/fuzz/$t" ]; then
        echo "fuzz: no target $t" >&2
        exit 2
    fi
    rm -f "$build_dir/logs/$t.failed"
    (run_one "$t" || touch "$build_dir/logs/$t.failed") &
    running=$((running + 1))
    if ((running >= jobs)); then
        wait -n || true
        running=$((running - 1))
    fi
done
wait
failed=0
for t in "${targets[@]}"; do
    if [ -e "$build_dir/logs/$t.failed" ]; then
        status=1
        failed=$((failed + 1))
    fi
done
echo "fuzz: ${#targets[@]} targets, $((SECONDS - t0)) s in all"
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
exit $status
