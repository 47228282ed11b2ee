# SPDX-License-Identifier: MIT
# Whole-machine power cycles on the kernel's drivers. Sourced by
# `tests/vm/run.sh arm64 powercycle [cfi] [emmc]` once the kernel, the
# drivers, the library and the initramfs (tests/vm/powercycle-init.sh,
# tests/vm/powercycle.c) are ready.
#
# Each medium is a board whose storage is a host file that outlives the VM:
#   cfi   the CFI NOR flash (qemu's pflash): the identity area in a 1 MiB
#         partition, the configuration filesystem jffs2 in an 8 MiB one
#   emmc  an SD card standing in for eMMC: the identity area on partition 1,
#         the configuration filesystem ext4 on partition 2
# The VM boots, starts the record (a cut rewrite is completed there) and
# writes in a loop until the host kills qemu (SIGKILL) at a random instant:
# the guest's page cache, its queued block I/O and a half-done flash
# command sequence die with it; what qemu had written to the file stays, as
# what a chip or card had stored stays. Then it boots again on the same
# files. At every start the board must hold the last record and extended
# slot answered 0, or the one whose write was cut, and the other bytes of
# the identity area's erase block as they were.
#
# Every medium runs twice, side by side: with the shipped library, which
# must lose nothing, and with the control, the same program on the
# library's objects with the redo copy switched off, whose losses show that
# the check can fail.
#
# Environment:
#   VM_PC_CYCLES   power cuts per medium and build (default 30)
#   VM_PC_SEED     the seed of the cut instants (default: from the clock;
#                  printed, so that a run can be replayed with the same media,
#                  builds and boards: each board adds its index; the delays
#                  are the same, the guest's speed under emulation varies)
#   VM_PC_WINDOW   milliseconds after the start line within which the cut
#                  falls, uniformly (default 2500)
#   VM_PC_BUILDS   the builds run (default "shipped control")
#   VM_PC_BOARDS   boards (VMs side by side) per medium and build (default 1)
#   VM_PC_SD_IOPS  sector writes a second the card takes (default 200, as a
#                  slow card; empty: as fast as qemu stores them, when a
#                  cut almost never falls between two sectors of a request)
# shellcheck shell=bash
# shellcheck disable=SC2154 # kdir, kver, work, log: run.sh's
# shellcheck disable=SC2054 # qemu's options carry commas

pc_cycles=${VM_PC_CYCLES:-30}
pc_window=${VM_PC_WINDOW:-2500}
pc_sd_iops=${VM_PC_SD_IOPS-200}
pc_boards=${VM_PC_BOARDS:-1}
pc_seed=${VM_PC_SEED:-$(($(date +%s%N) / 1000 % 1000000007))}
((${#pc_media[@]})) || pc_media=(cfi emmc)
read -r -a pc_variants <<<"${VM_PC_BUILDS:-shipped control}"
pc_kernel=$kdir/boot/vmlinuz-$kver
pc_initrd=$work/initrd-pc.cpio
log "power cycles: ${pc_media[*]} x ${pc_variants[*]}, $pc_cycles cuts each, window $pc_window ms, VM_PC_SEED=$pc_seed"

pc_pattern() { yes "other data of the identity block, a boot environment say" | head -c "$1" || true; }
pc_fill() { head -c "$1" /dev/zero | tr '\0' "\\$2"; }
pc_put() { dd of="$1" bs=4096 seek="$2" oflag=seek_bytes conv=notrunc status=none; }

# pc_other MEDIUM DIR: the other data of the identity block, as it was
# before the first boot (after a loss, so that the next cut is judged on
# its own).
pc_other() {
  case $1 in
    cfi)
      pc_pattern $((0x2f800)) | pc_put "$2/pflash.img" 0
      pc_pattern $((0x10000)) | pc_put "$2/pflash.img" $((0x30000))
      ;;
    emmc) pc_pattern $((0xf800)) | pc_put "$2/sd.img" $((0x100000 + 0x10000)) ;;
  esac
}

# pc_other_kept MEDIUM DIR: the other data as the host reads it in the
# file, independently of the guest's own check.
pc_same() { # FILE OFFSET LENGTH DIR
  pc_pattern "$3" >"$4/want.bin"
  dd if="$1" of="$4/got.bin" bs=4096 skip="$2" count="$3" iflag=skip_bytes,count_bytes status=none
  cmp -s "$4/want.bin" "$4/got.bin"
}
pc_other_kept() {
  case $1 in
    cfi) pc_same "$2/pflash.img" 0 $((0x2f800)) "$2" && pc_same "$2/pflash.img" $((0x30000)) $((0x10000)) "$2" ;;
    emmc) pc_same "$2/sd.img" $((0x110000)) $((0xf800)) "$2" ;;
  esac
}

# pc_media_files MEDIUM DIR: the board as it leaves the factory.
pc_media_files() {
  local dir=$2
  case $1 in
    cfi)
      # qemu's pflash unit 1 is the chip's second 64 MiB; the file starts
      # at the "boot" partition. Block 0 (256 KiB) holds the identity area
      # [0x2f800, 0x30000), erased; the rest of it is other data. The jffs2
      # partition from 1 MiB is erased flash.
      rm -f "$dir/pflash.img"
      truncate -s 64M "$dir/pflash.img"
      pc_fill $((0x900000)) 377 | pc_put "$dir/pflash.img" 0
      pc_other cfi "$dir"
      ;;
    emmc)
      # MBR: partition 1 of 16 MiB from sector 2048, partition 2 of 32 MiB
      # (ext4) after it. The identity block [0x10000, 0x20000) of partition
      # 1: other data, then the area [0x1f800, 0x20000), blank.
      local sd=$dir/sd.img
      rm -f "$sd" "$dir/config.img"
      truncate -s 64M "$sd"
      le() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
      # shellcheck disable=SC2059 # the escapes are the bytes
      printf "\\x00\\xfe\\xff\\xff\\x83\\xfe\\xff\\xff$(le 2048)$(le 32768)\\x00\\xfe\\xff\\xff\\x83\\xfe\\xff\\xff$(le 34816)$(le 65536)" |
        pc_put "$sd" 446
      printf '\x55\xaa' | pc_put "$sd" 510
      pc_other emmc "$dir"
      truncate -s 32M "$dir/config.img"
      # 4 KiB blocks, and no metadata checksums: with them the journal's
      # commit block carries a checksum over all its sectors, and one torn
      # between its sectors (the card stores a request sector by sector)
      # makes the kernel refuse the mount ("journal transaction is
      # corrupt"), a hazard of the filesystem, not of its user.
      mkfs.ext4 -q -F -b 4096 -O ^metadata_csum -E lazy_itable_init=0,lazy_journal_init=0 "$dir/config.img"
      pc_put "$sd" $((34816 * 512)) <"$dir/config.img"
      rm -f "$dir/config.img"
      ;;
  esac
}

# The loop of a series forks nothing but its commands: no command or
# process substitution, with which bash 5.2 was seen to wait for ever for a
# child that had long been reaped (the cut then never came).

# pc_running PID: the process is there and not a zombie.
pc_running() {
  local st
  { read -r st <"/proc/$1/stat"; } 2>/dev/null || return 1
  st=${st##*) }
  [ -n "$st" ] && [ "${st%% *}" != Z ]
}

# pc_apply OP SEQ REC EX: the record and extended slot after a write that
# landed, in pc_rec and pc_ex.
pc_apply() {
  pc_rec=$3 pc_ex=$4
  case $1 in
    server) pc_rec=$2:$2 ;;
    mac) if [ "$3" = none ]; then pc_rec="?:$2"; else pc_rec=${3%%:*}:$2; fi ;;
    ex) pc_ex=$2 ;;
  esac
}

# pc_series MEDIUM VARIANT SEED DIR: the cycles of one board; its report in
# DIR/report, its verdict in DIR/lost (a count) or DIR/error.
pc_series() {
  local medium=$1 variant=$2 dir=$4
  # A series runs in its own subshell: its checks report, they do not end it.
  set +e
  RANDOM=$3
  rm -rf "$dir"
  mkdir -p "$dir"
  pc_media_files "$medium" "$dir"
  local dev=()
  if [ "$medium" = cfi ]; then
    dev=(-drive if=pflash,unit=1,file="$dir/pflash.img",format=raw)
  else
    dev=(-device sdhci-pci -device sd-card,drive=sdimg
      -drive if=none,id=sdimg,file="$dir/sd.img",format=raw${pc_sd_iops:+,throttling.iops-write=$pc_sd_iops})
  fi
  local extra=
  [ "$variant" = control ] && extra=pcycle.control
  # The board: the last record and extended slot answered 0; the write in
  # flight (cut), if any.
  local rec=none ex=none fl_op='' fl_seq=
  local lost=0 in_write=0 landed=0 stayed=0 between=0 in_start=0 reboots=0 c t0 pid serial
  : >"$dir/report"
  for ((c = 1; c <= pc_cycles + 1; c++)); do
    local check=
    ((c > pc_cycles)) && check=pcycle.check
    serial=$dir/serial-$c.log
    qemu-system-aarch64 -machine virt -cpu cortex-a57 -m 512 -smp 1 -kernel "$pc_kernel" \
      -append "console=ttyAMA0 panic=-1 loglevel=1 pcycle.medium=$medium pcycle.boot=$c $check $extra" \
      -initrd "$pc_initrd" "${dev[@]}" -nodefaults -no-reboot -display none -monitor none \
      -serial file:"$serial" </dev/null &
    pid=$!
    t0=$SECONDS
    if [ -n "$check" ]; then
      # The last boot only looks, and powers off.
      while kill -0 $pid 2>/dev/null && ((SECONDS - t0 < 120)); do sleep 0.2; done
    else
      while ! grep -aq "^PCYCLE start boot=$c" "$serial" 2>/dev/null; do
        if ! kill -0 $pid 2>/dev/null || ((SECONDS - t0 > 120)) || grep -aq "PCYCLE setup failed" "$serial" 2>/dev/null; then
          break
        fi
        sleep 0.02
      done
      if grep -aq "^PCYCLE start boot=$c" "$serial" 2>/dev/null; then
        local ms_frac ms=$(((RANDOM * 32768 + RANDOM) % pc_window))
        echo "boot $c: qemu $pid up after $((SECONDS - t0)) s, cut $ms ms after the start line" >>"$dir/host.log"
        printf -v ms_frac %03d $((ms % 1000))
        sleep "$((ms / 1000)).$ms_frac"
      fi
    fi
    # The cut; then qemu must be gone before its files are read.
    local tries=0
    while kill -9 "$pid" 2>/dev/null && pc_running "$pid" && ((tries < 200)); do
      sleep 0.05
      tries=$((tries + 1))
    done
    ((tries < 20)) || echo "boot $c: qemu $pid still there $tries x 50 ms after SIGKILL" >>"$dir/host.log"
    wait "$pid" 2>/dev/null
    if ! grep -aq "^PCYCLE start boot=$c" "$serial" 2>/dev/null; then
      {
        echo "boot $c never started the board; its console:"
        tr -d '\r' <"$serial" | tail -n 30
      } >>"$dir/report"
      echo 1 >"$dir/error"
      break
    fi
    # The boot's lines in order: every start is checked against the board
    # as the host knows it, every answered write updates it.
    tr -d '\r' <"$serial" | sed -n 's/^PCYCLE //p' >"$dir/lines"
    local tag a b d e other_lost='' states=0
    while read -r tag a b d e; do
      case $tag in
        state)
          # a=boot= b=init= d=rec= e="ex= other=" (read splits the last)
          local got_rec=${d#rec=} got_ex got_other
          got_ex=${e%% *}
          got_ex=${got_ex#ex=}
          got_other=${e##*other=}
          local want alt problems=
          want="$rec $ex"
          alt=$want
          if [ -n "$fl_op" ]; then
            pc_apply "$fl_op" "$fl_seq" "$rec" "$ex"
            alt="$pc_rec $pc_ex"
          fi
          if [ "$got_rec $got_ex" = "$alt" ] && [ "$alt" != "$want" ]; then
            landed=$((landed + 1))
          elif [ "$got_rec $got_ex" = "$want" ]; then
            [ -n "$fl_op" ] && stayed=$((stayed + 1))
          else
            problems="holds rec=$got_rec ex=$got_ex, answered rec=$rec ex=$ex"
            [ -n "$fl_op" ] && problems="$problems, cut: $fl_op seq $fl_seq"
          fi
          if [ "$got_other" != ok ]; then
            problems="$problems${problems:+; }other data of the block $got_other (put back)"
            other_lost=1
          fi
          if [ -n "$problems" ]; then
            lost=$((lost + 1))
            echo "boot $c: $problems" >>"$dir/report"
          fi
          rec=$got_rec ex=$got_ex fl_op='' fl_seq=
          states=$((states + 1))
          ;;
        begin)
          fl_seq=${a#seq=} fl_op=${b#op=}
          ;;
        end)
          if [ "${d#rc=}" = 0 ]; then
            pc_apply "$fl_op" "$fl_seq" "$rec" "$ex"
            rec=$pc_rec ex=$pc_ex
          fi
          fl_op='' fl_seq=''
          ;;
        reboot) reboots=$((reboots + 1)) ;;
      esac
    done <"$dir/lines"
    [ -n "$other_lost" ] && pc_other "$medium" "$dir"
    if [ -n "$check" ]; then
      tr -d '\r' <"$serial" | grep -aq '^PCYCLE done rc=0' || {
        echo "the last boot did not end cleanly" >>"$dir/report"
        echo 1 >"$dir/error"
      }
      if ! pc_other_kept "$medium" "$dir"; then
        echo "the other data of the block differs in the host's file" >>"$dir/report"
        lost=$((lost + 1))
      fi
    elif ((states == 0)); then
      in_start=$((in_start + 1))
    elif [ -n "$fl_op" ]; then
      in_write=$((in_write + 1))
    else
      between=$((between + 1))
    fi
  done
  echo "$medium $variant: $pc_cycles cuts: $in_write inside a write, $between between two, $in_start in the start; the cut write at the next start: new $landed, old $stayed; reboot requests $reboots; lost $lost" >>"$dir/report"
  echo "$lost" >"$dir/lost"
}

pc_status=0
pc_pids=()
pc_dirs=()
pc_i=0
for m in "${pc_media[@]}"; do
  for v in "${pc_variants[@]}"; do
    for ((k = 1; k <= pc_boards; k++)); do
      d=$work/pc-$m-$v
      ((pc_boards == 1)) || d=$d-$k
      # bash notes every qemu it killed on stderr: kept aside, shown only
      # when something else is there.
      pc_series "$m" "$v" $((pc_seed + pc_i)) "$d" 2>"$d.stderr" &
      pc_pids+=($!)
      pc_dirs+=("$d")
      pc_i=$((pc_i + 1))
    done
  done
done
for i in "${!pc_pids[@]}"; do wait "${pc_pids[$i]}" || pc_status=1; done
for d in "${pc_dirs[@]}"; do
  sed -e '/ Killed  /d' -e 's/^/vm-powercycle: /' "$d.stderr" >&2
  rm -f "$d.stderr"
  sed 's/^/vm-powercycle: /' "$d/report"
  [ -e "$d/error" ] && pc_status=1
  lost=$(cat "$d/lost" 2>/dev/null || echo none)
  case $d in
    *-shipped | *-shipped-*) [ "$lost" = 0 ] || pc_status=1 ;;
    *)
      # The control on NOR loses at most cuts inside a write (an erased
      # block); on the card only a cut between two sectors of the slot
      # loses, about one cut in 25: a control there that lost nothing
      # says so and passes.
      if [ "$lost" = 0 ]; then
        echo "vm-powercycle: $(basename "$d"): the control lost nothing this time"
        case $d in *-cfi-*) pc_status=1 ;; esac
      fi
      ;;
  esac
done
log "VM_PC_SEED=$pc_seed"
exit $pc_status
