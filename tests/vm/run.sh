#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests the shipped libvarnik.so against the real Linux flash drivers: boots
# Debian's own kernel under full software emulation with the MTD test drivers
# (mtdram as NOR, nandsim as NAND with bad blocks) and an SD card standing in
# for eMMC, and plays a board's life on each (tests/vm/init.sh). The exit
# status is the result printed on the VM's serial console.
#
#   tests/vm/run.sh [amd64|arm64]
#   tests/vm/run.sh arm64 powercycle [cfi] [emmc]
#
# "powercycle" boots the arm64 VM again and again on the same backing files
# and cuts its power at random instants instead (tests/vm/powercycle.sh
# says how and which variables steer it).
#
# amd64 (the default) boots qemu-system-x86_64. arm64 boots
# qemu-system-aarch64 with the cross-built library, with the MTD test drivers
# that Debian's arm64 kernel leaves out built from Debian's own kernel source,
# and adds a CFI NOR flash (qemu's pflash) as a further NOR medium.
#
# Installs what it lacks with apt (root or sudo). Environment:
#   VM_WORK     work directory (default build-target-vm-ARCH in the checkout);
#               downloads and the kernel module build are kept there
#   VM_TIMEOUT  seconds before the VM is given up (default 900)
#   VM_APPEND   more kernel command line, e.g. vmtest.only=nand
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
arch=${1:-amd64}
mode=${2:-life}
case $arch/$mode in amd64/life | arm64/life | arm64/powercycle) ;; *)
  echo "usage: $0 [amd64|arm64] | $0 arm64 powercycle [cfi] [emmc]" >&2
  exit 2
  ;;
esac
pc_media=("${@:3}")
work=${VM_WORK:-$root/build-target-vm-$arch}
timeout_s=${VM_TIMEOUT:-900}
mkdir -p "$work"
work=$(cd "$work" && pwd)
log() { echo "vm-$arch: [${SECONDS}s] $*"; }

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
as_root() { "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive "$@"; }
apt_updated=
apt_update() {
  [ -n "$apt_updated" ] && return
  as_root apt-get update -qq
  apt_updated=1
}
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  log "installing: ${missing[*]}"
  apt_update
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
# apt-get download into the current directory; as root apt would otherwise
# try to drop to its sandbox user, which cannot write here.
apt_download() {
  local opts=()
  [ "$(id -u)" -eq 0 ] && opts=(-o APT::Sandbox::User=root)
  apt-get download -qq "${opts[@]}" "$@"
}

# ---- tools -------------------------------------------------------------------
common=(cmake ninja-build gcc g++ binutils cpio busybox-static linux-libc-dev)
[ $mode = powercycle ] && common+=(e2fsprogs)
if [ $arch = amd64 ]; then
  install_missing "${common[@]}" qemu-system-x86
  cc=gcc
  triple=x86_64-linux-gnu
  lib_dirs=("/lib/$triple" "/usr/lib/$triple")
  toolchain=()
else
  install_missing "${common[@]}" qemu-system-arm g++-aarch64-linux-gnu \
    make bc bison flex libssl-dev libelf-dev xz-utils
  # The arm64 kernel and busybox are packages of that architecture.
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root dpkg --add-architecture arm64
    apt_updated=
  fi
  cc=aarch64-linux-gnu-gcc
  triple=aarch64-linux-gnu
  lib_dirs=("/usr/$triple/lib")
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-toolchain.cmake")
fi

# ---- kernel --------------------------------------------------------------------
# The version follows Debian's current kernel: the metapackage names it.
kernel_package() {
  apt-cache depends "linux-image-$arch" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*$/\1/p' | head -n1
}
kpkg=$(kernel_package || true)
# Nothing cached for that version (or no version known): fetch with fresh
# package lists, which name the kernel the archive serves now.
if [ -z "$kpkg" ] || [ ! -f "$work/kernel-${kpkg#linux-image-}/boot/vmlinuz-${kpkg#linux-image-}" ]; then
  apt_update
  kpkg=$(kernel_package || true)
fi
[ -n "$kpkg" ] || { log "cannot resolve the kernel package of linux-image-$arch"; exit 1; }
kver=${kpkg#linux-image-}
kdir=$work/kernel-$kver
if [ ! -f "$kdir/boot/vmlinuz-$kver" ]; then
  log "fetching $kpkg"
  rm -rf "$kdir" "$work/deb"
  mkdir -p "$work/deb"
  (cd "$work/deb" && apt_download "$kpkg:$arch")
  dpkg-deb -x "$work"/deb/"$kpkg"_*.deb "$kdir"
  rm -rf "$work/deb"
fi
kmods=$kdir/lib/modules/$kver

# ---- drivers the arm64 kernel leaves out -----------------------------------------
extra_mods=
if [ $arch = arm64 ]; then
  extra_mods=$work/mtd-modules-$kver
  if [ ! -f "$extra_mods/done" ]; then
    "$root/tests/vm/arm64-mtd-modules.sh" "$kver" "$kdir" "$work" "$extra_mods"
  fi
fi

# ---- the library as shipped, the host and the helper ----------------------------------
# The packages (scripts/package.sh's output, VM_PACKAGES or build-packages/),
# when there are some for this architecture: the host then links and runs on
# the packaged libvarnik.so, and the packaged tool reads, burns and restores
# on the real drivers (init.sh's "packaged" scenario). Without them the
# library is built here.
pkgdir=${VM_PACKAGES:-$root/build-packages}
lib_deb=$(ls "$pkgdir"/libvarnik1_*_"$arch".deb 2>/dev/null | head -n1 || true)
tool_deb=$(ls "$pkgdir"/varnik-tools_*_"$arch".deb 2>/dev/null | head -n1 || true)
pkglib=
if [ -n "$lib_deb" ] && [ -n "$tool_deb" ]; then
  rm -rf "$work/pkgroot"
  dpkg-deb -x "$lib_deb" "$work/pkgroot"
  dpkg-deb -x "$tool_deb" "$work/pkgroot"
  pkglib=$(dirname "$(find "$work/pkgroot" -name 'libvarnik.so.1' | head -n1)")
  log "host and tool from $(basename "$lib_deb") and $(basename "$tool_deb")"
  link_lib=$pkglib/libvarnik.so.1
fi
# The power-cycle control links the library's objects statically: it needs
# the build here even when the host links the packaged library.
if [ -z "$pkglib" ] || [ $mode = powercycle ]; then
  log "building libvarnik.so"
  # A work directory kept from another checkout builds afresh.
  if [ -f "$work/build/CMakeCache.txt" ] &&
    ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$work/build/CMakeCache.txt"; then
    rm -rf "$work/build"
  fi
  cmake -S "$root" -B "$work/build" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVARNIK_TESTS=OFF -DVARNIK_BENCH=OFF -DVARNIK_TOOL=OFF >/dev/null
  cmake --build "$work/build" --target varnik >/dev/null
  [ -n "$pkglib" ] || link_lib=$work/build/libvarnik.so
fi
warn=(-std=c11 -O2 -Wall -Wextra -Werror -pedantic-errors)
$cc "${warn[@]}" -static "$root/tests/vm/flashctl.c" -o "$work/flashctl"
if [ $mode = life ]; then
  $cc "${warn[@]}" -I"$root/include" "$root/tests/vm/host.c" -o "$work/vmhost" \
    "$link_lib" -Wl,--export-dynamic-symbol=SystemReboot
  $cc "${warn[@]}" -static "$root/tests/vm/killer.c" -o "$work/killer"
  host_bin=$work/vmhost
  bins=("$work/vmhost" "$work/flashctl" "$work/killer")
  init_src=$root/tests/vm/init.sh
else
  # The board's program on the shipped library, and the control: the same
  # program on the library's objects with the redo copy switched off.
  $cc "${warn[@]}" -I"$root/include" "$root/tests/vm/powercycle.c" -o "$work/pcycle" \
    "$link_lib" -Wl,--export-dynamic-symbol=SystemReboot
  $cc "${warn[@]}" -I"$root/include" -c "$root/tests/vm/powercycle.c" -o "$work/pcycle.o"
  ${cc%gcc}g++ -std=c++20 -O2 -Wall -Wextra -Werror -I"$root/include" -I"$root/src" \
    -c "$root/tests/vm/powercycle-control.cpp" -o "$work/pcycle-control.o"
  mapfile -t objects < <(find "$work/build/CMakeFiles/varnik_objects.dir" -name '*.o' | sort)
  ${cc%gcc}g++ -static -pthread "$work/pcycle.o" "$work/pcycle-control.o" "${objects[@]}" \
    -o "$work/pcycle-control"
  host_bin=$work/pcycle
  bins=("$work/pcycle" "$work/pcycle-control" "$work/flashctl")
  init_src=$root/tests/vm/powercycle-init.sh
fi

# ---- initramfs ------------------------------------------------------------------------
rootfs=$work/rootfs
[ $mode = life ] || rootfs=$work/rootfs-$mode
rm -rf "$rootfs"
mkdir -p "$rootfs"/{bin,dev,proc,sys,tmp,lib/modules}

if [ $arch = amd64 ]; then
  cp /bin/busybox "$rootfs/bin/busybox"
else
  bb=$work/busybox-$arch
  if [ ! -x "$bb/bin/busybox" ]; then
    apt_update
    rm -rf "$work/deb" "$bb"
    mkdir -p "$work/deb"
    (cd "$work/deb" && apt_download "busybox-static:$arch")
    dpkg-deb -x "$work"/deb/busybox-static_*.deb "$bb"
    rm -rf "$work/deb"
  fi
  cp "$bb/bin/busybox" "$rootfs/bin/busybox"
fi
cp "${bins[@]}" "$rootfs/bin/"
if [ -n "$pkglib" ] && [ $mode = life ]; then cp "$work/pkgroot/usr/bin/varnik" "$rootfs/bin/varnik"; fi
cp "$init_src" "$rootfs/init"
chmod 755 "$rootfs/init"

# Runtime libraries of the host: libvarnik.so as built, the rest from the
# toolchain's runtime. All go to /lib, which the dynamic loader searches.
declare -A shipped=()
ship_needed() {
  local lib path
  for lib in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -n "${shipped[$lib]:-}" ] && continue
    shipped[$lib]=1
    path=$(find_lib "$lib")
    cp "$path" "$rootfs/lib/$lib"
    ship_needed "$path"
  done
}
# Runtime libraries: the packaged libvarnik.so when there is one, else the
# one built here, the rest from the toolchain's runtime.
find_lib() {
  local d
  for d in ${pkglib:+"$pkglib"} "$work/build" "${lib_dirs[@]}"; do
    [ -e "$d/$1" ] && { readlink -f "$d/$1"; return; }
  done
  log "runtime library $1 not found"
  exit 1
}
ship_needed "$host_bin"
[ -x "$rootfs/bin/varnik" ] && ship_needed "$rootfs/bin/varnik"
interp=$(readelf -l "$host_bin" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
mkdir -p "$rootfs$(dirname "$interp")"
cp "$(find_lib "$(basename "$interp")")" "$rootfs$interp"
[ "$interp" = "/lib/$(basename "$interp")" ] || ln -sf "$interp" "$rootfs/lib/$(basename "$interp")"

# Kernel modules with what they need, each with its load order in NAME.deps
# (names with '_', as /sys/module shows them).
declare -A kofile=()
while read -r rel; do
  n=$(basename "$rel" .ko)
  kofile[${n//-/_}]=$kmods/$rel
done <"$kmods/modules.order"
if [ -n "$extra_mods" ]; then
  for f in "$extra_mods"/*.ko; do
    n=$(basename "$f" .ko)
    kofile[${n//-/_}]=$f
  done
fi
# The depends= field of the module's .modinfo section.
ko_depends() { tr '\0' '\n' <"$1" | sed -n 's/^depends=//p' | head -n1 | tr ',' ' '; }
declare -A order_done=()
mod_order() {
  local m=$1 d
  [ -n "${order_done[$m]:-}" ] && return
  order_done[$m]=1
  if [ -z "${kofile[$m]:-}" ]; then
    sed 's/-/_/g' "$kmods/modules.builtin" | grep -q "/$m\.ko\$" || { log "no module $m in $kver"; exit 1; }
    return
  fi
  for d in $(ko_depends "${kofile[$m]}"); do mod_order "${d//-/_}"; done
  order+=("$m")
  cp "${kofile[$m]}" "$rootfs/lib/modules/$m.ko"
}
if [ $mode = life ]; then
  drivers=(mtdram nandsim sdhci_pci mmc_block)
  [ $arch = arm64 ] && drivers+=(physmap cfi_cmdset_0001 cfi_probe)
else
  # ext4 asks for crc32c through the crypto API, not as a dependency.
  drivers=(physmap cfi_cmdset_0001 cfi_probe jffs2 sdhci_pci mmc_block crc32c_generic ext4)
fi
for drv in "${drivers[@]}"; do
  order=()
  order_done=()
  mod_order "$drv"
  printf '%s\n' "${order[@]}" >"$rootfs/lib/modules/$drv.deps"
done

if [ $mode = powercycle ]; then
  # Small, since every cycle boots it: the test's own programs and the
  # drivers built here without their symbols (the shipped library and
  # Debian's signed modules as they are), and uncompressed, since unpacking
  # costs the guest more than qemu's copy of the larger file.
  ${cc%gcc}strip --strip-unneeded "$rootfs/bin/pcycle" "$rootfs/bin/pcycle-control" "$rootfs/bin/flashctl"
  for f in "$extra_mods"/*.ko; do
    n=$(basename "$f" .ko)
    [ ! -f "$rootfs/lib/modules/${n//-/_}.ko" ] || ${cc%gcc}strip --strip-debug "$rootfs/lib/modules/${n//-/_}.ko"
  done
  (cd "$rootfs" && find . | cpio -o -H newc --quiet) >"$work/initrd-pc.cpio"
  # shellcheck source=tests/vm/powercycle.sh
  . "$root/tests/vm/powercycle.sh"
  exit
fi
(cd "$rootfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# ---- media --------------------------------------------------------------------------------
# A 64 MiB SD card with one MBR partition (sectors 2048 to 34815), so that
# /dev/mmcblk0p1 exists.
sd=$work/sd.img
rm -f "$sd"
truncate -s 64M "$sd"
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
entry="\\x00\\xfe\\xff\\xff\\x83\\xfe\\xff\\xff$(le32 2048)$(le32 32768)"
printf "$entry" | dd of="$sd" bs=1 seek=446 conv=notrunc status=none
printf '\x55\xaa' | dd of="$sd" bs=1 seek=510 conv=notrunc status=none

# ---- boot -------------------------------------------------------------------------------------
serial=$work/serial.log
rm -f "$serial"
append="panic=-1 loglevel=1 ${VM_APPEND:-}"
sd_dev=(-device sdhci-pci -drive if=none,id=sdimg,file="$sd",format=raw -device sd-card,drive=sdimg)
if [ $arch = amd64 ]; then
  qemu=(qemu-system-x86_64 -accel tcg -cpu max -m 512 -smp 2
    -kernel "$kdir/boot/vmlinuz-$kver" -append "console=ttyS0 $append")
else
  # The CFI NOR flash is qemu's second pflash bank; the first would be
  # taken for firmware.
  pflash=$work/pflash1.img
  rm -f "$pflash"
  truncate -s 64M "$pflash"
  qemu=(qemu-system-aarch64 -machine virt -cpu cortex-a57 -m 1024 -smp 2
    -kernel "$kdir/boot/vmlinuz-$kver" -append "console=ttyAMA0 $append"
    -drive if=pflash,unit=1,file="$pflash",format=raw)
fi
log "booting $kver"
start=$(date +%s)
set +e
timeout "$timeout_s" "${qemu[@]}" -initrd "$work/initrd.gz" "${sd_dev[@]}" \
  -nodefaults -no-reboot -display none -monitor none -serial file:"$serial" </dev/null
q=$?
set -e
log "VM ran $(($(date +%s) - start)) s"

tr -d '\r' <"$serial" | grep -E '^(VMTEST|VMLOG)' || true
result=$(tr -d '\r' <"$serial" | sed -n 's/^VMTEST RESULT: \([0-9]* passed, [0-9]* failed\)$/\1/p')
if [ -z "$result" ]; then
  [ $q = 124 ] && log "timed out after $timeout_s s"
  log "no result on the console (qemu status $q); its last lines:"
  tr -d '\r' <"$serial" | tail -n 40
  exit 1
fi
echo "vm-$arch: $result"
case $result in *" 0 failed") [ "${result%% *}" -gt 0 ] ;; *) exit 1 ;; esac
