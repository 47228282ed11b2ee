#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages (libvarnik1, libvarnik-dev, varnik-tools) for
# amd64 natively and for arm64 with the aarch64 cross compiler
# (cmake/aarch64-toolchain.cmake) on an x86-64 Debian 12 host, then checks
# every package with lintian.
# Installs what it lacks with apt (root or sudo).
#
#   scripts/package.sh [OUT_DIR]      packages into OUT_DIR (default build-packages/)
#   ARCHES="amd64" scripts/package.sh only some architectures (default "amd64 arm64")
#
# The builds use Debian's compiler and linker flags (dpkg-buildflags: fortify,
# stack protector, relro, now), RelWithDebInfo, and CPack strips the binaries.
# SOURCE_DATE_EPOCH (default: the last commit's time) dates the banner and the
# changelog.
# Build directories: OUT_DIR/build-<arch>. Lintian errors fail the run;
# warnings are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-build-packages}
arches=${ARCHES:-amd64 arm64}
mkdir -p "$out"
out=$(cd "$out" && pwd)

need=(cmake ninja-build g++ dpkg-dev file lintian libcli11-dev nlohmann-json3-dev)
[[ " $arches " == *" arm64 "* ]] && need+=(g++-aarch64-linux-gnu)
scripts/setup.sh --only "${need[@]}"

# Reproducible packages: dates (the banner's, the changelog's) from the last commit.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
    export SOURCE_DATE_EPOCH
fi

host=$(dpkg --print-architecture)
t0=$SECONDS
for arch in $arches; do
    build=$out/build-$arch
    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
          -DVARNIK_TOOL=ON -DVARNIK_TESTS=OFF -DVARNIK_BENCH=OFF -DVARNIK_FUZZ=OFF)
    case $arch in
        "$host") ;;
        arm64)
            # The tool's libraries are header-only and architecture-free; the cross
            # build looks for packages only in the target's root, so name them.
            # Debian's multiarch library directory, as on a native arm64 build.
            opts+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-toolchain.cmake"
                   -DCMAKE_INSTALL_LIBDIR=lib/aarch64-linux-gnu
                   -DCLI11_DIR=/usr/share/cmake/CLI11 -Dnlohmann_json_DIR=/usr/share/cmake/nlohmann_json) ;;
        *) echo "package: cannot build for $arch on $host (amd64, arm64)" >&2; exit 2 ;;
    esac
    # A build directory kept from another checkout or architecture starts afresh.
    if [ -f "$build/CMakeCache.txt" ] &&
        ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
        rm -rf "$build"
    fi
    (
        # The flags of the target architecture, as a package build would set them.
        # -Wdate-time is left out: the banner prints the build's date and time
        # (SOURCE_DATE_EPOCH makes them the last commit's).
        eval "$(DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all \
            DEB_CPPFLAGS_MAINT_STRIP=-Wdate-time dpkg-buildflags --export=sh)"
        # _FORTIFY_SOURCE marks fread and the like warn_unused_result, which a
        # (void) cast does not silence: such a warning stays a warning here.
        CFLAGS="$CFLAGS -Wno-error=unused-result" CXXFLAGS="$CXXFLAGS -Wno-error=unused-result"
        cmake -S . -B "$build" -G Ninja "${opts[@]}" \
            -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
            -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >/dev/null
    )
    cmake --build "$build" --parallel "$(nproc)"
    if [ "$arch" != "$host" ]; then
        # The target's C and C++ runtimes are the cross packages (libc6-arm64-cross
        # and so on) under /usr/aarch64-linux-gnu. Their shlibs files name the
        # target's packages with an architecture qualifier (libc6:arm64) or the
        # cross package itself (libgcc-s1-arm64-cross): an arm64 package depends
        # on the plain names. They carry no symbols files, so the versions are
        # the cross runtime's own (or none), not the oldest that would do.
        triple=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
        deps() {
            local work
            work=$(mktemp -d)
            mkdir "$work/debian" && touch "$work/debian/control"
            (cd "$work" && dpkg-shlibdeps -O --ignore-missing-info -l"/usr/$triple/lib" "$1" 2>/dev/null) |
                sed -n "s/^shlibs:Depends=//; s/:$arch//g; s/-$arch-cross//g; p"
            rm -rf "$work"
        }
        lib_deps=$(deps "$(find "$build" -maxdepth 1 -name 'libvarnik.so.*.*' -type f | head -n1)")
        tool_deps=$(deps "$build/tools/varnik/varnik")
        if [ -z "$lib_deps" ] || [ -z "$tool_deps" ]; then
            echo "package: dpkg-shlibdeps found no dependencies for the $arch binaries" >&2
            exit 1
        fi
        cmake -S . -B "$build" -DVARNIK_DEB_SHLIBDEPS=OFF \
            -DVARNIK_DEB_DEPENDS_runtime="$lib_deps" -DVARNIK_DEB_DEPENDS_tools="$tool_deps" >/dev/null
    fi
    rm -f "$build"/*.deb "$out"/*_"$arch".deb
    if ! (cd "$build" && cpack -G DEB >cpack.log 2>&1); then
        cat "$build/cpack.log" >&2
        exit 1
    fi
    for deb in "$build"/*.deb; do
        file_arch=$(dpkg-deb -f "$deb" Architecture)
        if [ "$file_arch" != "$arch" ]; then
            echo "package: $deb is for $file_arch, not $arch" >&2
            exit 1
        fi
        cp "$deb" "$out/"
    done
    # The arm64 binaries must really be aarch64 code.
    if [ "$arch" = arm64 ]; then
        lib=$(find "$build" -maxdepth 1 -name 'libvarnik.so.*.*' -type f | head -n1)
        if ! file -b "$lib" | grep -q 'ARM aarch64'; then
            echo "package: $lib is not an aarch64 shared object" >&2
            exit 1
        fi
    fi
    echo "package: $arch:" "$build"/*.deb
done

# Lintian: errors fail, warnings are shown. The packages come from CPack, not
# from a Debian source package, so the checks of the source package do not apply.
status=0
for arch in $arches; do
    debs=("$out"/*_"$arch".deb)
    echo "package: lintian $arch"
    report=$(lintian --tag-display-limit 0 --display-info "${debs[@]}" 2>&1) || true
    [ -n "$report" ] && printf '%s\n' "$report"
    if grep -q '^E: ' <<<"$report"; then
        status=1
    fi
done
echo "package: $((SECONDS - t0)) s; packages in $out"
exit $status
