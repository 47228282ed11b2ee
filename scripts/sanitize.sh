#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer,
# then the threaded and multi-process tests under ThreadSanitizer, each in a
# build directory of its own. Prints the time of every step.
#
#   scripts/sanitize.sh            both
#   scripts/sanitize.sh asan       only AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/sanitize.sh tsan       only ThreadSanitizer
#
# Build directories: $ASAN_BUILD_DIR (build-asan) and $TSAN_BUILD_DIR (build-tsan).
# ThreadSanitizer builds with clang ($TSAN_CC, $TSAN_CXX): GCC 12's runtime
# does not see a race through memcpy. TSAN_CC=gcc TSAN_CXX=g++ builds with GCC.
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}
scripts/setup.sh clang-14 libclang-rt-14-dev
jobs=$(nproc)
asan_dir=${ASAN_BUILD_DIR:-build-asan}
tsan_dir=${TSAN_BUILD_DIR:-build-tsan}

# The test programs that start threads or processes (ThreadSanitizer runs
# these), and the ctest names of their tests.
tsan_targets=(lock_peer_test flash_ext_slot_test flash_concurrency_test burn_engine_test crc32_test sandbox_board_test startup_test load_test
  record_process_lock_test hostile_board_test)
tsan_tests='^(FlashConcurrency|BurnEngine|Crc32|SandboxBoard|Startup|Load|ProcessLockTest|HostileBoard|LockPeer|FlashExtSlot)\.'

step() {
    local name=$1
    shift
    local t0=$SECONDS
    "$@"
    echo "sanitize: ${name}: $((SECONDS - t0)) s"
}

configure() {
    local dir=$1 sanitize=$2
    shift 2
    cmake -S . -B "$dir" -G Ninja -DVARNIK_SANITIZE="$sanitize" -DVARNIK_TESTS=ON -DVARNIK_BENCH=OFF -DVARNIK_TOOL=OFF \
        -DVARNIK_FUZZ=OFF -DVARNIK_WERROR=ON "$@" >/dev/null
}

# Every report ends the test that made it: the build uses
# -fno-sanitize-recover=all, and these make the runtimes say where.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The power-loss runner's plan: every operation boundary on every geometry
# (the native suite adds every 64th byte on one). Each cut point forks its
# hosts, which the sanitizers' runtimes make slow.
export VARNIK_POWERCUT_MODE=${VARNIK_POWERCUT_MODE:-ops}

run_asan() {
    step "asan+ubsan configure" configure "$asan_dir" address,undefined
    step "asan+ubsan build" cmake --build "$asan_dir" --parallel "$jobs"
    step "asan+ubsan tests" ctest --test-dir "$asan_dir" --output-on-failure --parallel "$jobs"
}

run_tsan() {
    # Queries read the working copy without a lock while a burn replaces it
    # under the version mutex (the library's design); the suppressions file
    # names exactly that pair and says why.
    # The tests fork only from a single-threaded parent, and a child starts
    # its own threads afterwards, so the runtime need not end it.
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$PWD/scripts/tsan.supp}
    local targets=()
    for t in "${tsan_targets[@]}"; do
        [ -e "tests/${t}.cpp" ] && targets+=("$t")
    done
    step "tsan configure" configure "$tsan_dir" thread -DCMAKE_C_COMPILER="${TSAN_CC:-clang-14}" \
        -DCMAKE_CXX_COMPILER="${TSAN_CXX:-clang++-14}"
    step "tsan build" cmake --build "$tsan_dir" --parallel "$jobs" --target "${targets[@]}"
    step "tsan tests" ctest --test-dir "$tsan_dir" --output-on-failure --parallel "$jobs" -R "$tsan_tests"
}

case $what in
    all) run_asan; run_tsan ;;
    asan) run_asan ;;
    tsan) run_tsan ;;
    *) echo "usage: $0 [all|asan|tsan]" >&2; exit 2 ;;
esac
