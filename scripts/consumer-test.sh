#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the library as a user would and builds programs against the
# installed copy only: a C program through pkg-config and a C++ program
# through find_package(varnik), each run and required to load the installed
# libvarnik.so. Installs what it lacks with apt (root or sudo).
#
#   scripts/consumer-test.sh [PACKAGE_DIR]
#
# 1. `cmake --install $BUILD_DIR --prefix /usr` into a DESTDIR, and the
#    installed files compared with the list of what an install must hold.
#    BUILD_DIR (default build-consumer) is configured and built first when it
#    is not built yet: the library, and the tool when its packages are there.
# 2. With PACKAGE_DIR (scripts/package.sh's output), the same consumers again
#    against the amd64 libvarnik1 and libvarnik-dev packages unpacked into a
#    scratch root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-consumer}
packages=${1:-}

scripts/setup.sh --only cmake ninja-build gcc g++ pkg-config
arch=$(dpkg --print-architecture)
multiarch=$(gcc -print-multiarch)

work=$(mktemp -d /tmp/varnik-consumer-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "consumer-test: $*" >&2
    exit 1
}

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVARNIK_TESTS=OFF -DVARNIK_BENCH=OFF -DVARNIK_FUZZ=OFF >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)" >/dev/null

# consumers ROOT LIBDIR: builds and runs both consumers against the copy
# installed under ROOT (prefix /usr, libraries in /usr/LIBDIR).
consumers() {
    local stage=$1 libdir=$2 name=$3 out=$work/$3
    mkdir -p "$out"
    local lib=$stage/usr/$libdir
    [ -f "$lib/pkgconfig/varnik.pc" ] || fail "$name: no $lib/pkgconfig/varnik.pc"

    # C through pkg-config: the .pc names /usr, the sysroot puts the stage before it.
    local pc=(env PKG_CONFIG_LIBDIR="$lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$stage" pkg-config)
    "${pc[@]}" --exists 'varnik >= 1.0' || fail "$name: pkg-config does not find varnik >= 1.0"
    local cflags libs
    cflags=$("${pc[@]}" --cflags varnik)
    libs=$("${pc[@]}" --libs varnik)
    [[ "$cflags" == *"-I$stage/usr/include"* ]] || fail "$name: pkg-config --cflags gives '$cflags'"
    # shellcheck disable=SC2086  # the flags are words
    gcc -std=c11 -Wall -Wextra -Werror -pedantic-errors $cflags tests/consumer/consumer.c -o "$out/consumer-c" $libs
    local loaded
    loaded=$(LD_LIBRARY_PATH="$lib" "$out/consumer-c") || fail "$name: the C consumer failed"
    [[ "$loaded" == "$lib/"* ]] || fail "$name: the C consumer loaded $loaded, not the installed copy"
    echo "consumer-test: $name: C through pkg-config ($("${pc[@]}" --modversion varnik)), loaded $loaded"

    # C++ through find_package(varnik), the version file included.
    cmake -S tests/consumer -B "$out/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$stage/usr" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$out/cmake.log" 2>&1 ||
        { cat "$out/cmake.log" >&2; fail "$name: find_package(varnik 1.0) failed"; }
    grep -q "from $stage/usr/" "$out/cmake.log" || fail "$name: find_package(varnik) found another copy"
    cmake --build "$out/cmake" >/dev/null
    LD_LIBRARY_PATH="$lib" "$out/cmake/consumer" >/dev/null || fail "$name: the C++ consumer failed"
    local ldd_out
    ldd_out=$(LD_LIBRARY_PATH="$lib" ldd "$out/cmake/consumer" | grep libvarnik)
    [[ "$ldd_out" == *"=> $lib/libvarnik.so.1 "* ]] || fail "$name: the C++ consumer links $ldd_out"
    # SameMajorVersion: another major version is refused.
    if cmake -S tests/consumer -B "$out/cmake-v2" -G Ninja -DCMAKE_PREFIX_PATH="$stage/usr" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DVARNIK_WANT=2.0 >/dev/null 2>&1; then
        fail "$name: find_package(varnik 2.0) accepted version 1"
    fi
    echo "consumer-test: $name: C++ through find_package(varnik) (2.0 refused)"

    # The example host of docs/integration.md, both ways an integrator builds it.
    # This machine has no identity flash: it must say so and end normally.
    cmake -S examples -B "$out/example" -G Ninja -DCMAKE_PREFIX_PATH="$stage/usr" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$out/example.log" 2>&1 ||
        { cat "$out/example.log" >&2; fail "$name: the example host does not configure"; }
    cmake --build "$out/example" >/dev/null
    local said
    said=$(LD_LIBRARY_PATH="$lib" "$out/example/varnik-example-host" 2>/dev/null) ||
        fail "$name: the example host failed"
    [[ "$said" == *"no identity record loaded"* ]] || fail "$name: the example host said '$said'"
    rm -rf "$out/example-make" && cp -r examples "$out/example-make"
    PKG_CONFIG_LIBDIR="$lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$stage" make -s -C "$out/example-make" >/dev/null ||
        fail "$name: the example host does not build through pkg-config"
    LD_LIBRARY_PATH="$lib" "$out/example-make/varnik-example-host" >/dev/null 2>&1 ||
        fail "$name: the example host built through pkg-config failed"
    echo "consumer-test: $name: the example host builds both ways and runs"
}

# ---- 1. cmake --install into a DESTDIR
stage=$work/destdir
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
version=$(sed -n 's/^project(varnik VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# Exactly these files, no more and no fewer.
expected=(
    "usr/$libdir/libvarnik.so.$version" "usr/$libdir/libvarnik.so.1" "usr/$libdir/libvarnik.so"
    usr/include/varnik/varnik.h "usr/$libdir/pkgconfig/varnik.pc"
    "usr/$libdir/cmake/varnik/varnikConfig.cmake" "usr/$libdir/cmake/varnik/varnikConfigVersion.cmake"
    "usr/$libdir/cmake/varnik/varnikTargets.cmake"
    usr/share/doc/varnik/README.md usr/share/doc/varnik/LICENSE
)
for f in docs/*.md; do expected+=("usr/share/doc/varnik/$f"); done
# The imported target's per-configuration file, named after the build type.
per_config=("$stage/usr/$libdir/cmake/varnik/varnikTargets-"*.cmake)
if [ ${#per_config[@]} -ne 1 ] || [ ! -f "${per_config[0]}" ]; then
    fail "not one varnikTargets-<config>.cmake"
fi
expected+=("${per_config[0]#"$stage/"}")
if [ -f "$build/tools/varnik/varnik" ]; then
    expected+=(usr/bin/varnik usr/share/man/man1/varnik.1.gz usr/share/bash-completion/completions/varnik
               usr/share/doc/varnik-tools/tool.md)
fi
diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$stage" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) ||
    fail "the install does not hold exactly the expected files (< expected, > installed)"
[ "$(readlink "$stage/usr/$libdir/libvarnik.so.1")" = "libvarnik.so.$version" ] || fail "libvarnik.so.1 is not a link"
[ "$(readlink "$stage/usr/$libdir/libvarnik.so")" = "libvarnik.so.1" ] || fail "libvarnik.so is not a link"
echo "consumer-test: DESTDIR install: the ${#expected[@]} expected files"
consumers "$stage" "$libdir" destdir

# ---- 2. the amd64 (host) packages unpacked
if [ -n "$packages" ]; then
    pkgroot=$work/packages
    for p in libvarnik1 libvarnik-dev; do
        deb=$(find "$packages" -maxdepth 1 -name "${p}_*_${arch}.deb" | sort | tail -n1)
        [ -n "$deb" ] || fail "no ${p}_*_${arch}.deb in $packages"
        dpkg-deb -x "$deb" "$pkgroot"
    done
    consumers "$pkgroot" "lib/$multiarch" packages
fi
echo "consumer-test: passed"
