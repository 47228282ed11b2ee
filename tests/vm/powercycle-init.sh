#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# PID 1 of the power-cycle VM (tests/vm/powercycle.sh). Every boot is one
# start of the same board: its flash and its configuration filesystem are
# the backing files that the host keeps from one boot to the next, and the
# host cuts the power (kills qemu) while /bin/pcycle writes.
#
# Kernel command line:
#   pcycle.medium=cfi   the identity area on the CFI NOR flash (qemu's
#                       pflash, physmap), the configuration filesystem
#                       jffs2 on another partition of the same chip
#   pcycle.medium=emmc  the identity area on partition 1 of the SD card
#                       standing in for eMMC, the configuration filesystem
#                       ext4 on its partition 2
#   pcycle.boot=K       the boot's number (the writes' numbers start from it)
#   pcycle.check        print the board's state and power off cleanly
#   pcycle.control      run /bin/pcycle-control, the writer without its redo
#                       copy, instead of /bin/pcycle

/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp /var /mnt/mtd/Config /sbin
mount -t tmpfs tmp /tmp

arg() { sed -n "s/.*pcycle\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
MEDIUM=$(arg medium)
BOOT=$(arg boot)
CHECK=
grep -q 'pcycle\.check' /proc/cmdline && CHECK=check
PROGRAM=/bin/pcycle
grep -q 'pcycle\.control' /proc/cmdline && PROGRAM=/bin/pcycle-control

die() {
    echo "PCYCLE setup failed: $*"
    dmesg | tail -n 20
    poweroff -f
}

load() {
    for dep in $(cat /lib/modules/$1.deps); do
        [ -d /sys/module/$dep ] || insmod /lib/modules/$dep.ko || die "insmod $dep"
    done
}
mtd_index() { sed -n "s/^mtd\([0-9]*\): .*\"$1\"\$/\1/p" /proc/mtd | tail -n1; }

case $MEDIUM in
    cfi)
        load cfi_cmdset_0001
        load cfi_probe
        load physmap
        load jffs2
        master=/dev/mtd$(mtd_index 0.flash)
        # The second bank (the host's file) starts at 64 MiB: 1 MiB "boot"
        # with the identity area, 8 MiB of jffs2 after it. 256 KiB blocks.
        flashctl addpart "$master" boot 0x4000000 0x100000 || die "boot partition"
        flashctl addpart "$master" config 0x4100000 0x800000 || die "config partition"
        dev=/dev/mtd$(mtd_index boot)
        mount -t jffs2 mtd"$(mtd_index config)" /mnt/mtd/Config || die "jffs2 mount"
        cmdline="console=ttyAMA0 root=/dev/mtdblock1 rootfstype=squashfs mtdparts=physmap-flash.0:64M(firmware),1M(boot),8M(config)"
        # 0x60000 halved: the area ends at 0x30000, in the block from 0.
        envext=0x60000 S=0 B=0x40000 E=0x30000
        ;;
    emmc)
        load crc32c_generic
        load sdhci_pci
        load mmc_block
        load ext4
        i=0
        while [ ! -b /dev/mmcblk0p2 ] && [ $i -lt 200 ]; do
            sleep 0.05
            i=$((i + 1))
        done
        dev=/dev/mmcblk0p1
        mount -t ext4 /dev/mmcblk0p2 /mnt/mtd/Config || die "ext4 mount"
        cmdline="console=ttyAMA0 root=/dev/mmcblk0p3 rootwait blkdevparts=mmcblk0:16M(boot),32M(config),16M(rootfs)"
        # 0x40000 halved: the area ends at 0x20000, in the 64 KiB block from 0x10000.
        envext=0x40000 S=0x10000 B=0x10000 E=0x20000
        ;;
    *) die "no pcycle.medium" ;;
esac

# The board as the library finds it: its kernel command line, the area-end
# file, the extended slot's gate file.
echo "$cmdline" >/tmp/cmdline
mount -o bind /tmp/cmdline /proc/cmdline
echo $envext >/sbin/envext
touch /sbin/envexDate

# A reboot request ends the host process; the next start is a fresh one.
starts=0
while :; do
    $PROGRAM "$BOOT" "$dev" $S $B $E $CHECK
    rc=$?
    starts=$((starts + 1))
    [ $rc = 3 ] && [ $starts -lt 3 ] && continue
    break
done
echo "PCYCLE done rc=$rc starts=$starts"
umount /mnt/mtd/Config
sync
poweroff -f
