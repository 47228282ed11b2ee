#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages (libvarnik1, libvarnik-dev, varnik-tools and the
# -dbgsym packages of the first and the last) for amd64 natively and for arm64
# with the aarch64 cross compiler (cmake/aarch64-toolchain.cmake) on an x86-64
# Debian 12 host, then checks them: the symbols file against the library
# (dpkg-gensymbols), lintian at pedantic level, and, with both architectures,
# the amd64 and arm64 library and dev packages installed side by side in a
# scratch root (Multi-Arch: same).
# Installs what it lacks with apt (root or sudo).
#
#   scripts/package.sh [OUT_DIR]      packages into OUT_DIR (default build-packages/)
#   ARCHES="amd64" scripts/package.sh only some architectures (default "amd64 arm64")
#
# The builds use Debian's compiler and linker flags (dpkg-buildflags: fortify,
# stack protector, relro, now), RelWithDebInfo, and CPack strips the binaries.
# SOURCE_DATE_EPOCH (default: the last commit's time) dates the banner and the
# changelog.
# Build directories: OUT_DIR/build-<arch>. Any lintian error or warning fails
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-build-packages}
arches=${ARCHES:-amd64 arm64}
mkdir -p "$out"
out=$(cd "$out" && pwd)

need=(cmake ninja-build g++ binutils dpkg-dev file lintian libcli11-dev nlohmann-json3-dev)
[[ " $arches " == *" arm64 "* ]] && need+=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu)
scripts/setup.sh --only "${need[@]}"

# Reproducible packages: dates (the banner's, the changelog's) from the last commit.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
    export SOURCE_DATE_EPOCH
fi

host=$(dpkg --print-architecture)
t0=$SECONDS

# finish DEB MULTIARCH_SAME_LIST OBJCOPY: what CPack 3.25 leaves undone, done
# as dh_strip, dh_installdocs and dh_md5sums would.
# - It has no Multi-Arch field.
# - It adds ldconfig to postinst and postrm of a package with a shared library
#   although the ldconfig trigger does that work: such scripts are dropped
#   (anything else in them fails the run).
# - It leaves the compiler's .comment section in the stripped binaries.
# - Its -dbgsym packages list absolute build paths in md5sums, mark the split
#   debug files executable and have no doc directory: Debian's point theirs at
#   the package they belong to (/usr/share/doc/<package>-dbgsym -> <package>).
# - The licence file of a plain install is the copyright file's text again.
finish() {
    local deb=$1 same=$2 objcopy=$3 dir pkg f
    dir=$(mktemp -d)
    dpkg-deb -R "$deb" "$dir/p"
    pkg=$(sed -n 's/^Package: //p' "$dir/p/DEBIAN/control")
    for f in "$dir/p/DEBIAN/postinst" "$dir/p/DEBIAN/postrm"; do
        [ -f "$f" ] || continue
        if grep -vxE '#!/bin/sh|set -e|if \[ "\$1" = "(configure|remove)" \]; then|[[:space:]]*ldconfig|fi|' "$f" | grep -q .; then
            echo "package: $pkg: $(basename "$f") does more than call ldconfig:" >&2
            cat "$f" >&2
            exit 1
        fi
        rm "$f"
    done
    if grep -qw -- "$pkg" <<<"$same"; then
        sed -i '/^Architecture: /a Multi-Arch: same' "$dir/p/DEBIAN/control"
    fi
    if grep -qx 'Auto-Built-Package: debug-symbols' "$dir/p/DEBIAN/control"; then
        find "$dir/p/usr/lib/debug" -type f -name '*.debug' -exec chmod 0644 {} +
        mkdir -p "$dir/p/usr/share/doc"
        ln -s "${pkg%-dbgsym}" "$dir/p/usr/share/doc/$pkg"
    else
        while IFS= read -r -d '' f; do
            if file -b "$f" | grep -q '^ELF'; then
                "$objcopy" --remove-section=.comment "$f"
            fi
        done < <(find "$dir/p" -path "$dir/p/DEBIAN" -prune -o -type f -print0)
    fi
    rm -f "$dir/p/usr/share/doc/varnik/LICENSE"
    (cd "$dir/p" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
        xargs -0 -r md5sum) >"$dir/p/DEBIAN/md5sums"
    # Installed-Size as dpkg-gencontrol counts it: KiB per file, rounded up, one per other entry.
    size=$(cd "$dir/p" && find . -path ./DEBIAN -prune -o ! -path . -printf '%y %s\n' |
        awk '$1 == "f" { n += int(($2 + 1023) / 1024); next } { n += 1 } END { print n }')
    sed -i "s/^Installed-Size: .*/Installed-Size: $size/" "$dir/p/DEBIAN/control"
    dpkg-deb --root-owner-group -Zxz -b "$dir/p" "$deb" >/dev/null
    rm -rf "$dir"
}

for arch in $arches; do
    build=$out/build-$arch
    # No build-tree RPATH: CMake blanks it at install but keeps its length in
    # the tool's string table, which would then differ with the build
    # directory's name (nothing runs the tool from the build tree here).
    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_RPATH=ON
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
        # The flags of the target architecture, as a package build would set them,
        # -Wdate-time included: the banner's date and time come from the configure
        # (SOURCE_DATE_EPOCH makes them the last commit's), not from __DATE__.
        eval "$(DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all \
            dpkg-buildflags --export=sh)"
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
            # -l"$build": the tool's libvarnik.so.1 (its dependency is set by the build).
            (cd "$work" && dpkg-shlibdeps -O --ignore-missing-info -l"/usr/$triple/lib" -l"$build" "$1" 2>/dev/null) |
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
    # The symbols file holds exactly what the library exports, at the
    # versions it names (-c4: any new, lost or changed symbol fails).
    lib=$(find "$build" -maxdepth 1 -name 'libvarnik.so.*.*' -type f | head -n1)
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
    if ! (cd "$build" && dpkg-gensymbols -a"$arch" -plibvarnik1 -v"$version" -c4 -e"$lib" \
        -I"$root/packaging/libvarnik1.symbols" -O"$build/symbols.check" >"$build/symbols.log" 2>&1); then
        cat "$build/symbols.log" >&2
        echo "package: packaging/libvarnik1.symbols does not match $lib" >&2
        exit 1
    fi
    rm -f "$build"/*.deb "$build"/*.ddeb "$out"/*_"$arch".deb "$out"/*_"$arch".ddeb
    if ! (cd "$build" && cpack -G DEB >cpack.log 2>&1); then
        cat "$build/cpack.log" >&2
        exit 1
    fi
    for deb in "$build"/*.deb "$build"/*.ddeb; do
        finish "$deb" "$(cat "$build/debian/multiarch-same")" \
            "$(sed -n 's/^CMAKE_OBJCOPY:[A-Z]*=//p' "$build/CMakeCache.txt")"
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
    echo "package: $arch:" "$build"/*.deb "$build"/*.ddeb
done

# Lintian at pedantic level: any error or warning fails. The packages come
# from CPack, not from a Debian source package, so the checks of the source
# package do not apply.
status=0
for arch in $arches; do
    debs=("$out"/*_"$arch".deb "$out"/*_"$arch".ddeb)
    echo "package: lintian --pedantic $arch"
    report=$(lintian --pedantic --tag-display-limit 0 --display-info "${debs[@]}" 2>&1) || true
    report=$(grep -v '^running with root privileges is not recommended!$' <<<"$report" || true)
    [ -n "$report" ] && printf '%s\n' "$report"
    if grep -qE '^[EW]: ' <<<"$report"; then
        status=1
    fi
done

# Multi-Arch: same, as a cross-building developer uses it: the amd64 and arm64
# library and dev packages installed together by dpkg into a scratch root. dpkg
# refuses a shared path whose bytes differ between the architectures. The
# C and C++ runtimes are not in the scratch root: dependencies are not checked.
if [[ " $arches " == *" amd64 "* && " $arches " == *" arm64 "* ]]; then
    scratch=$(mktemp -d)
    mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates"
    touch "$scratch/var/lib/dpkg/status"
    for arch in amd64 arm64; do
        [ "$arch" = "$host" ] || dpkg --root="$scratch" --add-architecture "$arch"
    done
    coinstall=()
    for arch in amd64 arm64; do
        for p in libvarnik1 libvarnik-dev; do
            coinstall+=("$out/${p}_"*"_$arch.deb")
        done
        coinstall+=("$out/libvarnik1-dbgsym_"*"_$arch.ddeb")
    done
    if dpkg --root="$scratch" --force-depends --force-script-chrootless --log=/dev/null \
        -i "${coinstall[@]}" >"$out/coinstall.log" 2>&1 &&
        [ "$(dpkg-query --admindir="$scratch/var/lib/dpkg" -W -f '${db:Status-Abbrev}\n' \
            libvarnik1:amd64 libvarnik1:arm64 libvarnik-dev:amd64 libvarnik-dev:arm64 | sort -u)" = "ii " ]; then
        echo "package: libvarnik1, libvarnik1-dbgsym and libvarnik-dev for amd64 and arm64 install side by side"
    else
        cat "$out/coinstall.log" >&2
        echo "package: the amd64 and arm64 packages do not install side by side" >&2
        status=1
    fi
    rm -rf "$scratch"
fi
echo "package: $((SECONDS - t0)) s; packages in $out"
exit $status
