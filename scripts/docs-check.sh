#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the documented build steps as written, against a DESTDIR install, and
# fails on the first command that fails.
#
#   scripts/docs-check.sh            (BUILD_DIR, default build)
#
# What runs:
# - docs/integration.md: every fenced block that follows a line
#   `<!-- docs-check -->` (```sh blocks are run; a block after
#   `<!-- docs-check file=NAME -->` is written to NAME first, for the commands
#   after it). Blocks without the marker are prose (they need a real board).
# - README.md: its marked blocks in the same way, run from a copy of the
#   source tree (they build and install from the top directory; `sudo` there
#   runs the command as it is, into the staged install).
# - examples/Makefile and examples/CMakeLists.txt: the comment lines of the
#   form `#   $ COMMAND`.
# - docs/reliability.md's power-cut table of the suite's default plan and its
#   total: power_cut_test prints a row per geometry, and joined where they
#   agree they must be the table's (only when BUILD_DIR builds the tests, as
#   CI's does; some seconds).
# Each source runs in a scratch directory of its own, as one bash script with
# -euo pipefail, with DESTDIR set to the staged install (prefix /usr) and with
# examples/ copied, and build/, include/, src/, tests/ linked from the tree.
#
# The install is made as the README's install section makes it (prefix /usr
# at configure time, so the library directory is lib/<multiarch>): from
# BUILD_DIR when it was configured so, otherwise from a library-only build
# BUILD_DIR-docs configured that way. The tool and the in-tree static
# libraries that the simulated board's steps use come from BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
build=$(cd "$(dirname "$build")" && pwd)/$(basename "$build")

fail() {
    echo "docs-check: $*" >&2
    exit 1
}

scripts/setup.sh --only cmake ninja-build gcc g++ make pkg-config libcli11-dev nlohmann-json3-dev
multiarch=$(gcc -print-multiarch)

# ---- The build: BUILD_DIR with the tool and the static libraries.
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DVARNIK_TOOL=ON -DVARNIK_TESTS=OFF -DVARNIK_BENCH=OFF -DVARNIK_FUZZ=OFF >/dev/null
fi
cmake --build "$build" --target help | grep -q '^[^ ]*varnik_tool:' ||
    fail "$build does not build the tool (configure it with -DVARNIK_TOOL=ON)"
cmake --build "$build" --parallel "$(nproc)" --target varnik varnik_tool varnik_sandbox varnik_static >/dev/null

# ---- The install, laid out as the README's configure lays it.
install_build=$build
if [ "$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")" != "lib/$multiarch" ]; then
    install_build=$build-docs
    cmake -S . -B "$install_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DVARNIK_TESTS=OFF -DVARNIK_TOOL=OFF -DVARNIK_BENCH=OFF -DVARNIK_FUZZ=OFF >/dev/null
    cmake --build "$install_build" --parallel "$(nproc)" --target varnik >/dev/null
fi

work=$(mktemp -d /tmp/varnik-docs-check-XXXXXX)
[ -n "${DOCS_CHECK_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
stage=$work/stage
DESTDIR=$stage cmake --install "$install_build" --prefix /usr >/dev/null
[ -f "$stage/usr/lib/$multiarch/pkgconfig/varnik.pc" ] || fail "the install has no usr/lib/$multiarch/pkgconfig/varnik.pc"

# extract_markdown FILE: the checked blocks of FILE as one script on stdout.
extract_markdown() {
    awk -v src="$1" '
        function bad(msg) { printf "docs-check: %s:%d: %s\n", src, NR, msg > "/dev/stderr"; failed = 1; exit 1 }
        mode == "" && /^<!-- docs-check( file=[^ ]+)? -->$/ {
            target = ""
            if (match($0, /file=[^ ]+/)) target = substr($0, RSTART + 5, RLENGTH - 5)
            mode = "fence"; next
        }
        mode == "fence" {
            if ($0 !~ /^```/) bad("a docs-check mark not followed by a fenced block")
            if (target == "" && $0 != "```sh") bad("a docs-check block to run must be ```sh")
            printf "# ---- %s:%d\n", src, NR
            if (target != "") printf "cat > %s <<'\''DOCS_CHECK_EOF'\''\n", target
            mode = "body"; blocks++; next
        }
        mode == "body" {
            if ($0 == "```") {
                if (target != "") print "DOCS_CHECK_EOF"
                mode = ""; next
            }
            print; next
        }
        END {
            if (failed) exit 1
            if (mode != "") bad("a docs-check block that does not end")
            if (blocks == 0) bad("no docs-check block")
        }' "$1"
}

# extract_comments FILE: the `#   $ COMMAND` lines of FILE as one script.
extract_comments() {
    local lines
    lines=$(sed -n 's/^#   \$ //p' "$1")
    [ -n "$lines" ] || fail "$1: no '#   \$ COMMAND' line"
    printf '# ---- %s\n%s\n' "$1" "$lines"
}

# run NAME SCRIPT: runs SCRIPT in a scratch tree of its own.
run() {
    local name=$1 script=$2 dir=$work/$1
    mkdir -p "$dir"
    cp -r "$root/examples" "$dir/examples"
    ln -s "$build" "$dir/build"
    for d in include src tests; do ln -s "$root/$d" "$dir/$d"; done
    printf '%s\n' "$script" >"$dir/docs-check.sh"
    echo "docs-check: $name"
    (cd "$dir" && DESTDIR=$stage bash -euxo pipefail docs-check.sh) >"$dir/log" 2>&1 ||
        { cat "$dir/log" >&2; fail "$name: a documented command failed (above, after the last +)"; }
    echo "docs-check: $name: $(grep -c '^+ ' "$dir/log") commands passed"
}

# run_tree NAME SCRIPT: runs SCRIPT in a copy of the source tree (the files
# git tracks, as a clone has them), with build/ linked as in run.
run_tree() {
    local name=$1 script=$2 dir=$work/$1
    mkdir -p "$dir"
    if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
        (cd "$root" && git ls-files -z | xargs -0 cp --parents -t "$dir")
    else
        (cd "$root" && tar --exclude='./build*' -cf - .) | (cd "$dir" && tar -xf -)
    fi
    ln -s "$build" "$dir/build"
    printf 'sudo() { "$@"; }\n%s\n' "$script" >"$dir/docs-check.sh"
    echo "docs-check: $name"
    (cd "$dir" && DESTDIR=$stage bash -euxo pipefail docs-check.sh) >"$dir/log" 2>&1 ||
        { cat "$dir/log" >&2; fail "$name: a documented command failed (above, after the last +)"; }
    echo "docs-check: $name: $(grep -c '^+ ' "$dir/log") commands passed"
}

# Extracted first, so that a malformed mark fails before anything runs.
readme=$(extract_markdown README.md)
integration=$(extract_markdown docs/integration.md)
examples_make=$(extract_comments examples/Makefile)
examples_cmake=$(extract_comments examples/CMakeLists.txt)
run integration "$integration"
run examples-make "$examples_make"
run examples-cmake "$examples_cmake"
run_tree readme "$readme"

# ---- Figures a test prints: the power-cut tables of docs/reliability.md.
# thousands N: N with a space before its last three digits, as the docs write it.
thousands() { if (($1 >= 1000)); then printf '%d %03d' $(($1 / 1000)) $(($1 % 1000)); else printf '%d' "$1"; fi; }
if cmake --build "$build" --target help | grep -q '^power_cut_test:'; then
    cmake --build "$build" --target power_cut_test >/dev/null
    rows=$work/power-cut-rows
    env -u VARNIK_POWERCUT_MODE -u VARNIK_POWERCUT "$build/tests/power_cut_test" >"$work/power-cut.log" 2>&1 ||
        { tail -n 40 "$work/power-cut.log" >&2; fail "power_cut_test failed"; }
    # The runner prints a row per geometry; the docs join the geometries
    # whose rows agree in everything else, in the order printed.
    grep -E '^\| [a-z0-9_]+ \| ' "$work/power-cut.log" | awk -F' [|] ' '
        { geo = substr($1, 3); rest = substr($0, length($1) + 1) }
        rest == last { line = line ", `" geo "`"; next }
        { if (line != "") print line rest_of; line = "| `" geo "`"; last = rest; rest_of = rest }
        END { if (line != "") print line rest_of }' >"$rows"
    [ -s "$rows" ] || fail "power_cut_test printed no table rows"
    grep -E '^\| `[a-z0-9_]+`.* \| (ops|linear:64) \| ' docs/reliability.md |
        diff -u "$rows" - >&2 || fail "docs/reliability.md: the power-cut table is not what power_cut_test prints (- printed, + documented)"
    total=$(awk -F' [|] ' '{ n += $4 * (gsub(/`, `/, "&") + 1) } END { print n + 0 }' "$rows")
    said="$(thousands "$total") cut points in all"
    grep -qF "$said" docs/reliability.md || fail "docs/reliability.md does not say \"$said\""
    backup=$(grep -E '^\| NOR \| backup save \| ' "$work/power-cut.log")
    cuts=$(echo "$backup" | awk -F' [|] ' '{ print $3 }')
    saved_old=$(echo "$backup" | sed -n 's/.*old backup \([0-9]*\).*/\1/p')
    saved_new=$(echo "$backup" | sed -n 's/.*new backup \([0-9]*\).*/\1/p')
    for said in "($cuts cut points)" "(${saved_old:-0} old, ${saved_new:-0} new)"; do
        grep -qF "$said" docs/reliability.md || fail "docs/reliability.md does not say \"$said\" of the backup save"
    done
    echo "docs-check: power-cut table: $(wc -l <"$rows") rows as printed"
else
    echo "docs-check: power-cut table not checked: $build does not build the tests (-DVARNIK_TESTS=ON)"
fi

echo "docs-check: passed"
