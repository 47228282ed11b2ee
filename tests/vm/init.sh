#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# PID 1 of the test VM (tests/vm/run.sh builds the initramfs around it).
#
# It plays a board's life on real kernel flash drivers, one medium after the
# other: NOR (mtdram), NAND (nandsim with bad blocks), an SD card standing in
# for eMMC and, in the arm64 VM, a CFI NOR flash. Each medium gets the kernel
# command line, the named partition and the board files that the library
# reads on a board; the host process
# (/bin/vmhost, linked with the shipped libvarnik.so) is started afresh for
# every boot of the board's life. The flash is checked and damaged from
# outside with plain reads and with /bin/flashctl.
#
# After the life, the power cuts: each kind of write runs under /bin/killer,
# which kills the host before its first, second, ... storage call, and the
# board restarts after every kill and must hold the old or the new data, the
# rest of the erase block as it was, no write-ahead copy and nothing else
# left behind in the configuration directory. Each kind gets one line,
# "VMTEST <medium> kill-<kind>: ok (N points: old A, new B)", with a VMLOG
# line for every point that lost data.
#
# Output on the console: one "VMTEST <medium> <check>: ok|FAIL" line per check,
# the logs of failing steps as "VMLOG" lines, and a last line
# "VMTEST RESULT: N passed, M failed" that run.sh turns into its exit status.
# "vmtest.only=..." on the kernel command line picks media (nor, nand, emmc,
# cfi), scenarios (life, kill) and the power cuts' write kinds (burn-mac,
# burn-server, ex-write); a group none of whose names is given runs whole,
# e.g. "vmtest.only=nand,kill,ex-write". "vmtest.verbose" prints the log of
# every step and the outcome of every kill point.

/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp /var /mnt/mtd/Config /sbin /run
mount -t tmpfs tmp /tmp

PASS=0
FAIL=0
LOGGED=
MEDIUM=init
LOGS=/tmp/logs
mkdir -p $LOGS
REBOOT=/tmp/vmhost-reboot
CONFIG=/mnt/mtd/Config
BACKUP=$CONFIG/__tempinfo
REDO=$CONFIG/__hwidredo
ONLY=$(sed -n 's/.*vmtest\.only=\([^ ]*\).*/\1/p' /proc/cmdline)
VERBOSE=$(grep -o vmtest.verbose /proc/cmdline)

say() { echo "VMTEST $MEDIUM $*"; }

# ---- checks -----------------------------------------------------------------

# expect DESCRIPTION COMMAND...: one check; on failure the last step's log
# goes to the console.
expect() {
    what=$1
    shift
    if "$@"; then
        PASS=$((PASS + 1))
        say "$what: ok"
    else
        FAIL=$((FAIL + 1))
        say "$what: FAIL"
        if [ -n "${OUT:-}" ] && [ -f "$OUT" ] && [ "$OUT" != "$LOGGED" ]; then
            sed "s/^/VMLOG $MEDIUM $STEP: /" "$OUT"
            LOGGED=$OUT
        fi
    fi
}

# step NAME VMHOST-STEP...: one run of the host process, output in $OUT.
STEP_NO=0
step() {
    STEP=$1
    shift
    STEP_NO=$((STEP_NO + 1))
    OUT=$LOGS/$MEDIUM-$STEP_NO-$STEP.log
    /bin/vmhost "$@" >"$OUT" 2>&1
    echo "exit=$?" >>"$OUT"
    if [ -n "$VERBOSE" ]; then
        sed "s/^/VMLOG $MEDIUM $STEP: /" "$OUT"
        LOGGED=$OUT
    fi
}

has() { grep -Fxq -- "$1" "$OUT"; }
lacks() { ! grep -Fq -- "$1" "$OUT"; }
# The value of KEY= in the step's "VMHOST NAME" line.
val() { sed -n "/^VMHOST $1 /s/.* $2=\([^ ]*\).*/\1/p" "$OUT" | head -n1; }
is() { [ "$1" = "$2" ]; }
absent() { [ ! -e "$1" ]; }
size_of() { if [ -f "$1" ]; then wc -c <"$1"; else echo none; fi; }
reboots_are() { [ "$(cat $REBOOT 2>/dev/null | wc -l)" = "$1" ]; }

hex_of() { od -An -v -tx1 | tr -d ' \n'; }
# bytes_at DEV OFFSET LEN: plain reads; on a block device past the page cache,
# so that the bytes come from the card itself.
bytes_at() {
    flags=skip_bytes
    [ -b "$1" ] && flags=skip_bytes,direct
    dd if="$1" bs=$(($3)) count=1 skip=$(($2)) iflag=$flags 2>/dev/null
}
# fill SIZE BYTE: SIZE bytes of one value (octal escape, e.g. 377).
fill() { head -c "$1" /dev/zero | tr '\0' "\\$2"; }
pattern() { yes "$2" | head -c "$1"; }
same_bytes() { bytes_at "$1" "$2" "$3" | cmp -s - "$4"; }

# A record image read from outside: magic, image CRC (bytes 0-1019, least
# significant byte first at 1020) and its decoding.
image_ok() {
    img=$1
    want=$2
    [ "$(head -c 2 "$img" | hex_of)" = d2d4 ] || return 1
    # shellcheck disable=SC2046 # one word per byte
    set -- $(od -An -v -tx1 -j 1020 -N 4 "$img")
    [ "$4$3$2$1" = "$(head -c 1020 "$img" | crc32)" ] || return 1
    [ "$(/bin/vmhost decode="$img" | sed -n 's/^VMHOST decode rc=0 record=//p')" = "$want" ]
}
slot_image_ok() { bytes_at "$1" $(($2 - 1024)) 1024 >/tmp/slot.bin && image_ok /tmp/slot.bin "$3"; }

# Extended data slot from outside: payload, zeros, CRC most significant first.
ex_slot_ok() {
    bytes_at "$1" $(($2 - 1920)) 896 >/tmp/ex.bin
    want=$(printf %s "$3" | hex_of)
    n=$(printf %s "$3" | wc -c)
    [ "$(head -c "$n" /tmp/ex.bin | hex_of)" = "$want" ] || return 1
    [ "$(dd if=/tmp/ex.bin bs=1 skip="$n" count=$((892 - n)) 2>/dev/null | hex_of)" = "$(fill $((892 - n)) 0 | hex_of)" ] || return 1
    [ "$(od -An -v -tx1 -j 892 -N 4 /tmp/ex.bin | tr -d ' \n')" = "$(head -c 892 /tmp/ex.bin | crc32)" ]
}

# Changes COUNT bytes at OFFSET of DEV from outside (each byte XOR 0xA5).
damage() {
    rm -f /tmp/damage.bin
    for b in $(od -An -v -tu1 -j "$2" -N "$3" "$1"); do
        printf "\\$(printf %o $((b ^ 165)))" >>/tmp/damage.bin
    done
    flashctl put "$1" "$2" /tmp/damage.bin
}

# ---- the board ----------------------------------------------------------------

# load MODULE [PARAMS]: the module and what it needs, in order. A driver that
# does not load fails the run.
load() {
    m=$1
    shift
    for dep in $(cat /lib/modules/$m.deps); do
        [ -d /sys/module/$dep ] && continue
        if [ "$dep" = "$m" ]; then
            insmod /lib/modules/$dep.ko "$@" || { FAIL=$((FAIL + 1)) && say "insmod $dep: FAIL"; }
        else
            insmod /lib/modules/$dep.ko || { FAIL=$((FAIL + 1)) && say "insmod $dep: FAIL"; }
        fi
    done
}

mtd_index() { sed -n "s/^mtd\([0-9]*\): .*\"$1\"\$/\1/p" /proc/mtd | tail -n1; }

# mtd_names INDEX:NAME...: the kernel's partition table with the names a
# board's kernel gives those partitions, for drivers that make their own
# partitions and cannot take named ones (nandsim). Sizes and indices are the
# kernel's; call after board().
mtd_names() {
    umount /proc/mtd 2>/dev/null
    cp /proc/mtd /tmp/mtd
    for pair in "$@"; do
        sed -i "s/^\(mtd${pair%%:*}: [0-9a-f]* [0-9a-f]* \)\".*\"\$/\1\"${pair#*:}\"/" /tmp/mtd
    done
    mount -o bind /tmp/mtd /proc/mtd
}

# board CMDLINE: a fresh board: its kernel command line, an empty
# configuration filesystem, no board files, no lock file, no reboot request.
board() {
    unboard
    echo "$1" >/tmp/cmdline
    mount -o bind /tmp/cmdline /proc/cmdline
    umount $CONFIG 2>/dev/null
    mount -t tmpfs config $CONFIG
    rm -f /sbin/envext /sbin/envexDate /var/lockfile $REBOOT
}

# The VM's own /proc again.
unboard() {
    umount /proc/cmdline 2>/dev/null
    umount /proc/mtd 2>/dev/null
}

# chosen NAME GROUP...: whether vmtest.only names NAME or none of its group.
chosen() {
    name=$1
    shift
    echo ",$ONLY," | grep -q ",$name," && return 0
    for other in "$@"; do
        echo ",$ONLY," | grep -q ",$other," && return 1
    done
    return 0
}
wanted() { chosen "$1" nor nand emmc cfi; }
scenario() { chosen "$1" life kill packaged; }
kind_wanted() { chosen "$1" burn-mac burn-server ex-write; }

# ---- one board's life -----------------------------------------------------------

# life DEV E B RAW: first start on a blank slot, server record burn, restart,
# MAC burn, extended data slot, damaged slot restored from the backup and by
# the repair. E is where the identity area must end on DEV, B the erase
# block; RAW is a second view of the same bytes for outside reads (the MTD
# master or the whole disk) and its offset: "DEVICE OFFSET".
life() {
    dev=$1
    E=$(($2))
    B=$(($3))
    set -- ${4:-}
    raw=${1:-}
    raw_at=$((${2:-0}))
    # The erase block that holds the area end; on an unaligned area end it
    # is the block the end falls into.
    end=$E
    [ $((E % B)) = 0 ] || end=$(((E / B + 1) * B))
    S=$((end - B))
    SAMPLE=$(/bin/vmhost sample | sed -n 's/^VMHOST sample //p')
    MAC=021122334455
    WITH_MAC=$(/bin/vmhost sample=$MAC | sed -n 's/^VMHOST sample //p')
    EXDATA="extended data slot written on $MEDIUM"

    # Neighbours of the identity area: the rest of its erase block and the
    # next B bytes carry a pattern that no write may disturb.
    pattern $((E - 2048 - S)) "$MEDIUM identity block neighbour" >/tmp/before.bin
    pattern "$B" "$MEDIUM next block" >/tmp/after.bin
    flashctl put "$dev" "$S" /tmp/before.bin
    flashctl put "$dev" "$E" /tmp/after.bin
    # A blank identity area, as erased flash.
    flashctl put "$dev" $((E - 2048)) /tmp/ff.bin

    step first-start init show
    expect "first start on a blank slot: no record" is "$(val init kind)" -1
    expect "first start: wrong-magic line" has "flash read buf[0]=[ff], buf[1]=[ff],fail!"
    expect "first start: health check leaves a slot without image alone" \
        has "LibVarnik : FILE -> crypto, LINE -> 2837: GetHWIDFromKQmtd HWID Failed!"
    expect "first start: working copy all zero" is "$(val show working)" "$(fill 128 0 | hex_of)"
    expect "first start: no backup, no reboot" eval 'absent $BACKUP && absent $REBOOT'

    step burn-server burn-server show
    expect "server record burned" is "$(val burn-server rc)" 0
    expect "server record: both copies hold it" \
        eval '[ "$(val show stored)" = "$SAMPLE" ] && [ "$(val show working)" = "$SAMPLE" ]'
    expect "server record: flash is the storage kind" is "$(val show kind)" 2
    expect "server record: slot image from outside" slot_image_ok "$dev" "$E" "$SAMPLE"
    [ -n "$raw" ] && expect "server record: same bytes through $raw" slot_image_ok "$raw" $((raw_at + E)) "$SAMPLE"

    step restart init show
    expect "restart: record loads from flash" is "$(val init kind)" 2
    expect "restart: working copy is the record" is "$(val show working)" "$SAMPLE"
    expect "restart: MAC query" is "$(val show mac)" 001a2b3c4d5e
    expect "restart: backup copy of 1024 bytes" is "$(size_of $BACKUP)" 1024
    expect "restart: no reboot" absent $REBOOT

    step burn-mac init burn-mac=$MAC show
    expect "MAC burned" is "$(val burn-mac rc)" 0
    expect "MAC burn: MAC query answers it" is "$(val burn-mac mac)" $MAC
    expect "MAC burn: stored copy changed in the MAC only" is "$(val show stored)" "$WITH_MAC"
    expect "MAC burn: slot image from outside" slot_image_ok "$dev" "$E" "$WITH_MAC"

    step restart-after-mac init show
    expect "restart after MAC burn: record loads" is "$(val show working)" "$WITH_MAC"

    touch /sbin/envexDate
    step ex-write init ex-write="$EXDATA"
    expect "extended data slot written" is "$(val ex-write rc)" 0
    expect "extended data slot from outside: payload, zeros, CRC" ex_slot_ok "$dev" "$E" "$EXDATA"
    expect "extended data write keeps the record image" slot_image_ok "$dev" "$E" "$WITH_MAC"
    step ex-read init ex-read=892
    expect "extended data slot read back in a fresh process" \
        is "$(val ex-read data)" "$(printf %s "$EXDATA" | hex_of)$(fill $((892 - ${#EXDATA})) 0 | hex_of)"
    rm -f /sbin/envexDate
    step ex-gate ex-read=16 ex-write=x
    expect "extended data slot closed without the gate file" \
        eval '[ "$(val ex-read rc)" = -1 ] && [ "$(val ex-write rc)" = -1 ]'

    # The backup copy now holds the record with the new MAC. Damage the image
    # CRC of the slot: the image no longer decodes, but still carries the MAC.
    damage "$dev" $((E - 4)) 3
    expect "damaged slot no longer decodes" eval '! slot_image_ok "$dev" "$E" "$WITH_MAC"'
    step damaged-restart init
    expect "damaged slot: reboot requested" eval 'has "VMHOST reboot requested" && reboots_are 1'
    step after-reboot init show
    expect "after the reboot: record restored from the backup" is "$(val show stored)" "$WITH_MAC"
    expect "after the reboot: loads from flash, no further reboot" \
        eval '[ "$(val init kind)" = 2 ] && reboots_are 1'
    expect "restored slot image from outside" slot_image_ok "$dev" "$E" "$WITH_MAC"

    # Without a backup the record is rebuilt from the damaged image itself.
    rm -f $BACKUP $REBOOT
    damage "$dev" $((E - 1024 + 700)) 1
    damage "$dev" $((E - 3)) 2
    step damaged-no-backup init
    expect "damaged slot without backup: reboot requested" eval 'has "VMHOST reboot requested" && reboots_are 1'
    step after-repair init show
    expect "after the repair: record rebuilt" is "$(val show stored)" "$WITH_MAC"
    expect "after the repair: slot image from outside" slot_image_ok "$dev" "$E" "$WITH_MAC"
    expect "after the repair: backup made again" is "$(size_of $BACKUP)" 1024

    OUT=
    expect "rest of the identity erase block untouched" same_bytes "$dev" "$S" $((E - 2048 - S)) /tmp/before.bin
    expect "bytes after the identity area untouched" same_bytes "$dev" "$E" "$B" /tmp/after.bin
}

# ---- power cuts -----------------------------------------------------------------

# The extended slot as the host reads it back: payload, then zeros.
ex_hex() { printf %s "$1" | hex_of && fill $((892 - ${#1})) 0 | hex_of; }

# The board as it was before every cut: the erase block, the configuration
# files, no reboot request.
cut_restore() {
    flashctl put "$dev" "$S" /tmp/cut-block.bin
    rm -rf $CONFIG/* $REBOOT
    cp -a /tmp/cut-config/. $CONFIG/
}

# other_data OFFSET LENGTH FILE WHERE: the other data in the erase block is
# still FILE, or a problem is noted.
other_data() {
    bytes_at "$dev" "$1" "$2" >/tmp/cut-now.bin
    cmp -s /tmp/cut-now.bin "$3" && return
    n=$(cmp -l /tmp/cut-now.bin "$3" | wc -l)
    how=changed
    fill "$2" 377 | cmp -s - /tmp/cut-now.bin && how=erased
    problems="$problems other data $4 $how ($n of $2 bytes differ);"
    others=lost
}

# cut_check: the restart after a cut (a second one after a reboot request)
# and what the board holds then; sets rec, exs, others and left (files left
# behind in the configuration directory) and adds to problems.
cut_check() {
    step "kill-$kind-$k-restart" init show ex-read=892
    if has "VMHOST reboot requested"; then
        step "kill-$kind-$k-after-reboot" init show ex-read=892
        has "VMHOST reboot requested" && problems="$problems asks for a reboot at every start;"
    fi
    # One pass over the log for all its values (each process costs under
    # emulation).
    loaded=none stored= working= ex_rc=none ex=
    eval "$(sed -n -e 's/^VMHOST init rc=[^ ]* kind=\([^ ]*\).*/loaded=\1/p' \
        -e 's/^VMHOST show .* stored=\([^ ]*\) working=\([^ ]*\).*/stored=\1 working=\2/p' \
        -e 's/^VMHOST ex-read rc=\([^ ]*\) data=\([^ ]*\).*/ex_rc=\1 ex=\2/p' "$OUT")"
    if [ "$loaded" != 2 ]; then
        rec=lost
        problems="$problems record lost (no record loads, storage kind $loaded);"
    elif [ "$stored" = "$REC_OLD" ]; then
        rec=old
    elif [ "$stored" = "$rec_new" ]; then
        rec=new
    else
        rec=other
        problems="$problems record neither the old nor the new one;"
    fi
    if [ "$loaded" = 2 ] && [ "$working" != "$stored" ]; then
        problems="$problems working copy is not the stored record;"
    fi
    if [ "$ex_rc" != 0 ]; then
        exs=lost
        problems="$problems extended slot lost (read rc $ex_rc);"
    elif [ "$ex" = "$ex_old" ]; then
        exs=old
    elif [ "$ex" = "$ex_new" ]; then
        exs=new
    else
        exs=other
        problems="$problems extended slot holds neither the old nor the new payload;"
    fi
    others=kept
    other_data "$S" "$CUT_BEFORE" /tmp/cut-before.bin "before the area"
    [ "$CUT_AFTER" -gt 0 ] && other_data "$E" "$CUT_AFTER" /tmp/cut-after.bin "after the area"
    # The start-up replays the redo copy and removes it: one still there
    # would be replayed again over whatever is written next.
    [ -e $REDO ] && problems="$problems redo copy left after the restart ($(size_of $REDO) bytes);"
    # Anything else the board did not have before the cut was left behind
    # (a temporary copy, say) and stays in the configuration filesystem.
    left=$(ls -A $CONFIG | grep -Fxv -f /tmp/cut-files | grep -Fxv __hwidredo | tr '\n' ' ')
}

# cut_kind KIND WRITE NEW-RECORD NEW-EXTENDED: the host step WRITE killed
# before its storage call 0, 1, 2, ... until it runs to its end. One VMTEST
# line with the number of kill points and how many left the old and the new
# data (the record for a burn, the extended slot for its write), a VMLOG
# line for every point that lost data and the restart log of the first; the
# points that left files behind go to /tmp/cut-left-MEDIUM.
cut_kind() {
    kind=$1
    write=$2
    rec_new=$3
    ex_old=$(ex_hex "$EX_OLD")
    ex_new=$(ex_hex "$4")
    k=0
    lost=0
    n_old=0
    n_new=0
    first_lost=
    wrote=
    : >/tmp/cut-lost
    while :; do
        cut_restore
        STEP="kill-$kind-$k"
        OUT=$LOGS/$MEDIUM-$STEP.log
        kill_log=$OUT
        # Storage calls are those on the flash and in the configuration
        # directory; the lock files in /var are gone after a power cut.
        killer -p /dev/ -p $CONFIG $k /bin/vmhost init "$write" >"$OUT" 2>&1
        [ -n "$VERBOSE" ] && sed "s/^/VMLOG $MEDIUM $STEP: /" "$OUT"
        at=$(sed -n "s/^KILLER killed before call $k: //p" "$OUT")
        problems=
        if [ -n "$at" ]; then
            at="before $at"
        else
            at="uncut"
            has "KILLER ended after $k calls: exit 0" ||
                problems=" host did not end normally: $(grep '^KILLER ' "$OUT" | tail -n1);"
            [ "$(val "$kind" rc)" = 0 ] || problems="$problems the write failed (rc $(val "$kind" rc));"
            # The points must have covered the rewrite of the block itself.
            grep -Eq "^KILLER call [0-9]+: p?write(64)?\\($dev at " "$OUT" && wrote=1
            [ -n "$wrote" ] || problems="$problems no write to $dev among the storage calls;"
        fi
        cut_check
        # What the write changes: the record, or for an extended-slot write
        # the slot; the other one must stay old at every point.
        if [ "$rec_new" = "$REC_OLD" ]; then
            outcome=$exs
            [ "$rec" != new ] ||
                problems="$problems record changed by an extended-slot write;"
        else
            outcome=$rec
            [ "$exs" != new ] ||
                problems="$problems extended slot changed by a burn;"
        fi
        if [ "$at" = uncut ]; then
            [ "$outcome" = new ] || problems="$problems the uncut write left the $outcome data;"
        else
            case $outcome in
                old) n_old=$((n_old + 1)) ;;
                new) n_new=$((n_new + 1)) ;;
            esac
        fi
        [ -n "$VERBOSE" ] &&
            echo "VMLOG $MEDIUM kill-$kind: point $k $at: record $rec, extended slot $exs, other data $others${left:+, left behind: $left}"
        if [ -n "$problems" ]; then
            lost=$((lost + 1))
            echo "point $k $at:$problems" >>/tmp/cut-lost
            [ -n "$first_lost" ] || first_lost="$kill_log $OUT"
        fi
        [ -n "$left" ] && echo "kill-$kind point $k $at: $left" >>/tmp/cut-left-$MEDIUM
        [ "$at" = uncut ] && break
        k=$((k + 1))
        if [ $k -gt 500 ]; then
            lost=$((lost + 1))
            echo "no end after $k kill points" >>/tmp/cut-lost
            break
        fi
    done
    counts="$k points: old $n_old, new $n_new"
    if [ $lost = 0 ]; then
        PASS=$((PASS + 1))
        say "kill-$kind: ok ($counts)"
    else
        FAIL=$((FAIL + 1))
        say "kill-$kind: FAIL ($counts; $lost failed)"
        sed "s/^/VMLOG $MEDIUM kill-$kind: /" /tmp/cut-lost
        if [ -z "$VERBOSE" ]; then
            for f in $first_lost; do
                sed "s/^/VMLOG $MEDIUM $(basename "$f" .log | sed "s/^$MEDIUM-//"): /" "$f"
            done
        fi
    fi
}

# power_cuts DEV E B: each write kind cut before every storage call in turn,
# always from the same board: a record burned, the backup made by a
# start-up, an extended slot written, and the rest of the identity area's
# erase block (E, B as for life) holding other data, a pattern written from
# outside. A cut may leave the old or the new record and extended slot, and
# must leave the other data as it was.
power_cuts() {
    dev=$1
    E=$(($2))
    B=$(($3))
    end=$E
    [ $((E % B)) = 0 ] || end=$(((E / B + 1) * B))
    S=$((end - B))
    CUT_BEFORE=$((E - 2048 - S))
    CUT_AFTER=$((S + B - E))
    MAC_OLD=021122334455
    MAC_NEW=02aabbccddee
    REC_OLD=$(/bin/vmhost sample=$MAC_OLD | sed -n 's/^VMHOST sample //p')
    REC_MAC=$(/bin/vmhost sample=$MAC_NEW | sed -n 's/^VMHOST sample //p')
    REC_SERVER=$(/bin/vmhost sample | sed -n 's/^VMHOST sample //p')
    EX_OLD="extended slot as it was on $MEDIUM"
    EX_NEW="extended slot as rewritten on $MEDIUM, longer than it was"

    rm -rf $CONFIG/* $REBOOT
    touch /sbin/envexDate
    pattern "$CUT_BEFORE" "$MEDIUM: other data before the identity area" >/tmp/cut-before.bin
    flashctl put "$dev" "$S" /tmp/cut-before.bin
    if [ "$CUT_AFTER" -gt 0 ]; then
        pattern "$CUT_AFTER" "$MEDIUM: other data after the identity area" >/tmp/cut-after.bin
        flashctl put "$dev" "$E" /tmp/cut-after.bin
    fi
    flashctl put "$dev" $((E - 2048)) /tmp/ff.bin
    step kill-baseline-burn init burn-server
    step kill-baseline-backup init
    step kill-baseline-mac init burn-mac=$MAC_OLD
    step kill-baseline-backup init
    step kill-baseline-ex init ex-write="$EX_OLD"
    step kill-baseline init show ex-read=892
    baseline=bad
    [ "$(val init kind)" = 2 ] && [ "$(val show stored)" = "$REC_OLD" ] &&
        [ "$(val ex-read data)" = "$(ex_hex "$EX_OLD")" ] && [ "$(size_of $BACKUP)" = 1024 ] && absent $REDO && baseline=ok
    expect "kill baseline: record, extended slot and backup copy" is $baseline ok
    if [ $baseline = ok ]; then
        bytes_at "$dev" "$S" "$B" >/tmp/cut-block.bin
        rm -rf /tmp/cut-config
        cp -a $CONFIG /tmp/cut-config
        ls -A /tmp/cut-config >/tmp/cut-files
        : >/tmp/cut-left-$MEDIUM
        kind_wanted burn-mac && cut_kind burn-mac burn-mac=$MAC_NEW "$REC_MAC" "$EX_OLD"
        kind_wanted burn-server && cut_kind burn-server burn-server "$REC_SERVER" "$EX_OLD"
        kind_wanted ex-write && cut_kind ex-write ex-write="$EX_NEW" "$REC_OLD" "$EX_NEW"
        # A copy the writer began and never renamed into place is found by
        # nobody: every cut there would leave another block-sized file.
        OUT=/tmp/cut-left-$MEDIUM STEP=kill
        expect "kill: no files left behind in the configuration directory" eval '! [ -s /tmp/cut-left-$MEDIUM ]'
        OUT=
    fi
    rm -f /sbin/envexDate
}

# ---- the packaged tool ------------------------------------------------------------

# tool NAME ARGS...: the packaged varnik tool as a technician runs it on the
# board; its output and exit status in $OUT.
tool() {
    STEP=$1
    shift
    STEP_NO=$((STEP_NO + 1))
    OUT=$LOGS/$MEDIUM-$STEP_NO-$STEP.log
    /bin/varnik "$@" >"$OUT" 2>"$OUT.err"
    TOOL_RC=$?
    if [ -n "$VERBOSE" ]; then
        sed "s/^/VMLOG $MEDIUM $STEP: /" "$OUT" "$OUT.err"
        LOGGED=$OUT
    fi
}
said() { [ "$(cat "$OUT")" = "$1" ] && [ "$TOOL_RC" = 0 ]; }

# packaged DEV E: the tool from the varnik-tools package reads, burns and
# restores the record on the kernel's flash driver.
packaged() {
    dev=$1
    E=$(($2))
    rm -rf $CONFIG/* $REBOOT
    flashctl put "$dev" $((E - 2048)) /tmp/ff.bin
    step pk-record burn-server
    step pk-start init show
    expect "packaged tool: the board holds a record" is "$(val init kind)" 2
    tool pk-get get -n mac
    expect "packaged tool: get -n mac reads it" is "$TOOL_RC" 0
    tool pk-burn burn mac 02:12:34:56:78:9a
    expect "packaged tool: burn mac" is "$TOOL_RC" 0
    tool pk-get-new get -n mac
    expect "packaged tool: the burned MAC reads back" said 02:12:34:56:78:9a
    tool pk-refuse burn mac ff:ff:ff:ff:ff:ff
    expect "packaged tool: a broadcast MAC is refused" is "$TOOL_RC" 2
    tool pk-start-up start-up
    expect "packaged tool: start-up saves the backup copy" is "$TOOL_RC" 0
    # One byte of the image away from the magic and the MAC copies: the image
    # no longer decodes, and the slot still names this board's MAC.
    damage "$dev" $((E - 1024 + 100)) 1
    tool pk-get-damaged get -n mac
    expect "packaged tool: a damaged slot reads as no record" is "$TOOL_RC" 1
    tool pk-restore-ask restore
    expect "packaged tool: restore without --yes writes nothing" slot_still_damaged "$dev" "$E"
    tool pk-restore restore --yes
    expect "packaged tool: restore --yes" is "$TOOL_RC" 0
    tool pk-get-restored get -n mac
    expect "packaged tool: the restored record reads back" said 02:12:34:56:78:9a
}
# The slot does not decode (a read still refuses it).
slot_still_damaged() {
    /bin/varnik get -n mac >/dev/null 2>&1
    [ $? = 1 ]
}

# ---- media ------------------------------------------------------------------------

nor() {
    MEDIUM=nor
    load mtdram total_size=1024 erase_size=64
    master=/dev/mtd$(mtd_index "mtdram test device")
    flashctl addpart "$master" boot 0x10000 0x40000
    dev=/dev/mtd$(mtd_index boot)
    say "$(flashctl info "$dev")"
    # No area-end file: a 256 KiB boot partition on this flash ends the
    # identity area at 0x30000.
    board "console=ttyS0 root=/dev/mtdblock2 rootfstype=squashfs mtdparts=sfc:64K(u-boot),256K(boot),640K(rootfs)"
    scenario life && life "$dev" 0x30000 0x10000 "$master 0x10000"
    scenario kill && power_cuts "$dev" 0x30000 0x10000
    [ -x /bin/varnik ] && scenario packaged && packaged "$dev" 0x30000
    unboard
    flashctl delpart "$master" "$(mtd_index boot)"
    rmmod mtdram
}

nand() {
    MEDIUM=nand
    # 64 MiB, 128 KiB blocks, 2 KiB pages, cut by the driver into partitions
    # of 8, 4 and 2 blocks and the rest. Blocks 8 and 9 (the start of the
    # second partition) and 12 and 13 (the whole third) are bad.
    load nandsim id_bytes=0x20,0xa2,0x00,0x15 parts=8,4,2 badblocks=8,9,12,13
    board "console=ttyS0 ubi.mtd=3 root=ubi0:rootfs rootfstype=ubifs mtdparts=hinand:1M(boot),512K(priv),256K(data),-(ubi)"
    mtd_names 0:boot 1:priv 2:data 3:ubi
    dev=/dev/mtd$(mtd_index priv)
    say "$(flashctl info "$dev")"
    # On NAND the number in the area-end file is not used.
    echo 0x12345 >/sbin/envext

    STEP_NO=0
    if scenario life; then
        step bad-blocks init
        expect "bad blocks skipped: first" has "FlashAddr: 0x0 is <Bad Block, Skip>."
        expect "bad blocks skipped: second" has "FlashAddr: 0x20000 is <Bad Block, Skip>."
        expect "bad blocks skipped: the good block is not reported" lacks "FlashAddr: 0x40000"
        # The slot ends with the first good block (block 2 of the partition);
        # the bad blocks before it are never written.
        life "$dev" 0x60000 0x20000
    fi
    scenario kill && power_cuts "$dev" 0x60000 0x20000
    expect "bad blocks left unwritten" \
        eval 'same_bytes "$dev" 0x1f800 2048 /tmp/ff.bin && same_bytes "$dev" 0x3f800 2048 /tmp/ff.bin'

    # A "priv" partition whose every block is bad: nothing can be read or
    # burned, and the search stops at the partition's end.
    scenario life || {
        unboard
        rmmod nandsim
        return
    }
    board "console=ttyS0 ubi.mtd=3 root=ubi0:rootfs rootfstype=ubifs mtdparts=hinand:1M(boot),512K(data),256K(priv),-(ubi)"
    mtd_names 0:boot 1:data 2:priv 3:ubi
    dev=/dev/mtd$(mtd_index priv)
    say "$(flashctl info "$dev")"
    step all-bad init burn-server show
    expect "all blocks bad: no record" is "$(val init kind)" -1
    expect "all blocks bad: every block reported" \
        eval 'has "FlashAddr: 0x0 is <Bad Block, Skip>." && has "FlashAddr: 0x20000 is <Bad Block, Skip>."'
    expect "all blocks bad: search ends at the partition end" lacks "FlashAddr: 0x40000"
    expect "all blocks bad: server record refused" is "$(val burn-server rc)" -1
    expect "all blocks bad: nothing written" \
        eval 'same_bytes "$dev" 0x1f800 2048 /tmp/ff.bin && same_bytes "$dev" 0x3f800 2048 /tmp/ff.bin'
    unboard
    rmmod nandsim
}

emmc() {
    MEDIUM=emmc
    load sdhci_pci
    load mmc_block
    i=0
    while [ ! -b /dev/mmcblk0p1 ] && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    expect "SD card partition present" test -b /dev/mmcblk0p1
    [ -b /dev/mmcblk0p1 ] || return
    dev=/dev/mmcblk0p1
    board "console=ttyS0 root=/dev/mmcblk0p2 rootwait blkdevparts=mmcblk0:16M(boot),32M(rootfs)"

    # The area-end file is the only source of the area end on eMMC.
    STEP_NO=0
    if scenario life; then
        step no-area-end init burn-server
        expect "no area-end file: server record refused" is "$(val burn-server rc)" -1
        expect "no area-end file: slot untouched" same_bytes "$dev" $((0x20000 - 2048)) 2048 /tmp/zero.bin
    fi

    # 0x40000 halved: the area ends at 0x20000, in the 64 KiB block from 0x10000.
    echo 0x40000 >/sbin/envext
    # Outside reads of the whole card bypass the page cache: the bytes must
    # have reached the card.
    scenario life && life "$dev" 0x20000 0x10000 "/dev/mmcblk0 0x100000"
    scenario kill && power_cuts "$dev" 0x20000 0x10000
    unboard
}

cfi() {
    MEDIUM=cfi-nor
    load cfi_cmdset_0001
    load cfi_probe
    load physmap
    master=/dev/mtd$(mtd_index 0.flash)
    # The flash's second bank (qemu's pflash unit 1, backed by a file)
    # starts at 64 MiB; this chip erases in 256 KiB blocks.
    flashctl addpart "$master" boot 0x4000000 0x100000
    dev=/dev/mtd$(mtd_index boot)
    say "$(flashctl info "$dev")"
    board "console=ttyAMA0 root=/dev/mtdblock1 rootfstype=squashfs mtdparts=physmap-flash.0:64M(firmware),1M(boot)"
    # 0x60000 halved: the area ends at 0x30000, inside the first block.
    echo 0x60000 >/sbin/envext
    scenario life && life "$dev" 0x30000 0x40000 "$master 0x4000000"
    scenario kill && power_cuts "$dev" 0x30000 0x40000
    unboard
    flashctl delpart "$master" "$(mtd_index boot)"
}

# ---- run ------------------------------------------------------------------------------

fill 2048 377 >/tmp/ff.bin
fill 2048 0 >/tmp/zero.bin
say "kernel $(uname -r) $(uname -m)"
wanted nor && nor
wanted nand && nand
wanted emmc && emmc
# Only the arm64 VM has a CFI flash (and the drivers for it).
[ -f /lib/modules/physmap.ko ] && wanted cfi && cfi
MEDIUM=all
echo "VMTEST RESULT: $PASS passed, $FAIL failed"
sync
poweroff -f
