#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the MTD test drivers that Debian's arm64 kernel leaves out (mtdram,
# raw NAND with nandsim, CFI NOR with physmap) from Debian's own kernel source
# of the same release, with that kernel's configuration and symbol versions,
# so that the running kernel accepts them. Called by tests/vm/run.sh arm64.
#
#   arm64-mtd-modules.sh KVER KERNEL_DIR WORK_DIR OUT_DIR
#
# KERNEL_DIR is the unpacked linux-image package (boot/config-KVER). The .ko
# files go to OUT_DIR, which gets a "done" mark; the source tree is removed
# afterwards.
set -euo pipefail
kver=$1
kdir=$2
work=$3
out=$4
log() { echo "vm-arm64: [drivers ${SECONDS}s] $*"; }

series=$(echo "$kver" | cut -d. -f1,2)
hdr_pkg=linux-headers-$kver
# The source of the very release that built the kernel, when the archive
# still has it.
version=$(apt-cache show "$hdr_pkg:arm64" | sed -n 's/^Version: //p' | head -n1)
[ -n "$version" ] || { log "no $hdr_pkg for arm64"; exit 1; }
src_pkg=linux-source-$series
if apt-cache show "$src_pkg=$version" >/dev/null 2>&1; then
  src_pkg=$src_pkg=$version
else
  log "$src_pkg $version is gone from the archive; using the current one"
fi

opts=()
[ "$(id -u)" -eq 0 ] && opts=(-o APT::Sandbox::User=root)
deb=$work/deb-src
rm -rf "$deb" "$out"
mkdir -p "$deb" "$out"
log "fetching $src_pkg and $hdr_pkg"
(cd "$deb" && apt-get download -qq "${opts[@]}" "$src_pkg" "$hdr_pkg:arm64")

src=$work/linux-source
rm -rf "$src"
mkdir -p "$src"
dpkg-deb --fsys-tarfile "$deb"/linux-source-"$series"_*.deb |
  tar -xO --wildcards './usr/src/linux-source-*.tar.xz' |
  xz -dc -T0 | tar -x -C "$src"
dpkg-deb -x "$deb"/"$hdr_pkg"_*.deb "$deb/hdr"
S=$src/linux-source-$series

mk=(make -C "$S" ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- -j"$(nproc)")
cp "$kdir/boot/config-$kver" "$S/.config"
"$S/scripts/config" --file "$S/.config" -d DEBUG_INFO_BTF \
  -m MTD_MTDRAM --set-val MTDRAM_TOTAL_SIZE 4096 --set-val MTDRAM_ERASE_SIZE 128 \
  -m MTD_RAW_NAND -m MTD_NAND_NANDSIM -e MTD_NAND_ECC_SW_HAMMING \
  -m MTD_CFI -m MTD_GEN_PROBE -m MTD_CFI_INTELEXT -m MTD_CFI_AMDSTD -m MTD_CFI_UTIL \
  -m MTD_PHYSMAP -e MTD_PHYSMAP_OF
log "configuring and preparing the source"
"${mk[@]}" olddefconfig >/dev/null
"${mk[@]}" modules_prepare >/dev/null
cp "$deb/hdr/usr/src/$hdr_pkg/Module.symvers" "$S/Module.symvers"
log "building the drivers"
for d in drivers/mtd/nand drivers/mtd/devices drivers/mtd/chips drivers/mtd/maps; do
  "${mk[@]}" M="$S/$d" modules >/dev/null
done
find "$S/drivers/mtd" -name '*.ko' -newer "$S/.config" -exec cp {} "$out/" \;
ls "$out" | tr '\n' ' '
echo
rm -rf "$src" "$deb"
touch "$out/done"
