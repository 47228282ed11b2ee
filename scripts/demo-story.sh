#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A board's life on a simulated NAND board whose first identity block is bad:
# first start on a blank slot, a server identity record burned, a MAC record
# burned, the slot damaged, the restart that repairs it, the restored record.
# Every step prints the varnik command behind it, to be repeated by hand.
#
#   scripts/demo-story.sh [DIR]    DIR keeps the board and files (default: a temporary directory)
# The tool is $VARNIK, else ${BUILD_DIR:-build}/tools/varnik/varnik. Exit 0 only
# when the record after the repair equals the record before the damage.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-build}
[[ $build_dir == /* ]] || build_dir=$root/$build_dir
varnik_bin=${VARNIK:-$build_dir/tools/varnik/varnik}
if [ ! -x "$varnik_bin" ]; then
  echo "demo-story: no varnik tool at $varnik_bin (build first: scripts/build.sh)" >&2
  exit 1
fi
if [ $# -ge 1 ]; then
  work=$1
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/varnik-demo-XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"
rm -rf board
B=board
n=0
bold='' plain=''
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; fi
say() { printf '\n%s%s%s\n' "$bold" "$*" "$plain"; }

# step "what happens" varnik ARGS...: says it, shows the command, runs it.
step() {
  local what=$1
  shift
  n=$((n + 1))
  say "$n. $what"
  printf '$ varnik %s\n' "$*"
  "$varnik_bin" "$@"
}
# The same for a command that is expected to fail (exit 1).
step_fails() {
  local what=$1 rc=0
  shift
  n=$((n + 1))
  say "$n. $what"
  printf '$ varnik %s\n' "$*"
  "$varnik_bin" "$@" || rc=$?
  if [ "$rc" -ne 1 ]; then
    echo "demo-story: expected exit status 1, got $rc" >&2
    exit 1
  fi
}

step "A new NAND board: 128 MiB, the first erase block of its identity partition is bad" \
  board create $B --medium nand --bad-block priv:0

step "First start: the record image slot is blank, nothing loads, no backup copy is made" \
  board boot $B

cat > record.json <<'JSON'
{"fields": {"model": 66, "master_chip": 3, "slave_chips": 0,
            "master_video_channels": 16, "master_audio_channels": 4,
            "disks": 2, "alarm_inputs": 16, "alarm_outputs": 4, "1": 16,
            "mac": "02:11:22:33:44:55", "oem_mac": "02:aa:bb:cc:dd:ee",
            "ident": "44:45:4d:4f:30:31", "oem_id": "0x1234"}}
JSON
n=$((n + 1))
say "$n. The factory describes the board in a record (record.json)"
cat record.json

step "The record becomes a 1024-byte record image" \
  image encode record.json -o record.img

step "The server wraps the image in an identity transport record (2176 bytes)" \
  transport encode identity record.img -o server-identity.bin

step "The identity record is burned; this burn accepts the blank slot" \
  --board $B activate server-identity.bin

step "Restart: the record loads from flash (past the bad block), the backup copy is made" \
  board boot $B

step "The fields as the host's queries answer them" \
  --board $B get model master_chip master_video_channels disks alarm_inputs mac oem_mac ident

step "The server issues a MAC transport record (128 bytes) with a new MAC" \
  transport encode mac --mac 02:11:22:33:44:66 --oem-mac 02:aa:bb:cc:dd:ef -o server-mac.bin

step "The MAC record is burned onto the stored record" \
  --board $B activate server-mac.bin

step "Restart: the backup copy follows the new MAC" \
  board boot $B
"$varnik_bin" --board $B show --json > before.json

step "Damage: three record bytes of the slot change and the backup copy is spoiled" \
  board damage $B --record-byte 33 --record-byte 40 --record-byte 50 --backup

step_fails "The slot no longer decodes" \
  --board $B image check --slot

n=$((n + 1))
say "$n. Restart: nothing loads; with no usable backup the health check rebuilds the record from the damaged image, rewrites the slot and asks for a reboot"
printf '$ varnik board boot %s\n' "$B"
boot=$("$varnik_bin" board boot $B)
printf '%s\n' "$boot"
if ! grep -q "reboot requested: yes" <<<"$boot"; then
  echo "demo-story: the damaged board did not ask for a reboot" >&2
  exit 1
fi

step "The reboot: the rewritten slot loads, a fresh backup copy is written" \
  board boot $B

step "The backup copy file: the record image, every byte shifted" \
  image check --backup $B/mnt/mtd/Config/__tempinfo

step "The restored record" \
  --board $B show
"$varnik_bin" --board $B show --json > after.json
if cmp -s before.json after.json; then
  say "The restored record equals the record before the damage."
else
  echo "demo-story: the record after the repair differs from the record before the damage" >&2
  diff before.json after.json >&2 || true
  exit 1
fi
