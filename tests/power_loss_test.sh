#!/usr/bin/env bash
# The power-loss test: one rewrite of the 26-byte fixture on each file
# system, in a small virtual machine running Debian 12's stock kernel, with
# every block write recorded by dm-log-writes; then, on this host, the disk
# rebuilt as a power cut could have left it at every flush point and with
# subsets of the writes not yet flushed lost or reordered, each state
# recovered, checked and read (tests/replay_log_writes.py says how).
#
#   tests/power_loss_test.sh [PROGRAM [TREE_PROGRAM]]
#
# PROGRAM is the statically linked program to test (build-ci/rewrite by
# default); TREE_PROGRAM, when given or when build-ci/rewrite_tree/rewrite-tree exists,
# is also run over a small directory. File systems: FILE_SYSTEMS, "ext4 xfs
# btrfs f2fs" by default; f2fs states are checked in a second boot of the
# guest, since this host's kernel has no f2fs. Downloads and the kernel are kept in VM_CACHE
# (build-vm/cache). Needs root, qemu-system-x86_64, busybox-static, dmsetup,
# mkfs for each file system and their checkers.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/tests/vm/vm_support.sh"

program=${1:-$repo/build-ci/rewrite}
tree_program=${2:-}
[ -n "$tree_program" ] || [ ! -x "$repo/build-ci/rewrite_tree/rewrite-tree" ] || tree_program=$repo/build-ci/rewrite_tree/rewrite-tree
file_systems=${FILE_SYSTEMS:-ext4 xfs btrfs f2fs}
cache=${VM_CACHE:-$repo/build-vm/cache}
[ -x "$program" ] || { echo "FAIL: no program at $program"; exit 1; }
{ ldd "$program" 2>&1 || true; } | grep -q 'statically linked\|not a dynamic' || { echo "FAIL: $program is not statically linked"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: the power-loss test needs root (loop mounts)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/power-loss.XXXXXX")
trap 'umount -q "$work"/check-*/mnt 2>/dev/null; [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
started=$SECONDS

vm_fetch_kernel "$cache" || exit 1
echo "accelerator: $(vm_accelerator)"
files=("$program=/bin/rewrite" "$(command -v dmsetup)=/sbin/dmsetup" "$repo/tests/vm/power_loss_guest.sh=/scenario")
if [ -n "$tree_program" ]; then
  files+=("$tree_program=/bin/rewrite-tree")
  echo "tree program: $tree_program"
else
  echo "tree case skipped: no build-ci/rewrite-tree (and none given)"
fi
printf '%s\n' $file_systems > "$work/fs-list"
files+=("$work/fs-list=/fs-list")
vm_initramfs "$work/initrd" virtio_blk virtio_pci dm-log-writes $file_systems -- "${files[@]}"

# Each file system's data disk is made here with its own mkfs and default
# options, and kept as the base the log is replayed onto.
disks=()
for fs in $file_systems; do
  truncate -s 512M "$work/$fs-data.img"
  case $fs in
    ext4) mkfs.ext4 -q -F "$work/$fs-data.img" ;;
    xfs) mkfs.xfs -q -f "$work/$fs-data.img" ;;
    btrfs) mkfs.btrfs -q -f "$work/$fs-data.img" >/dev/null ;;
    f2fs) mkfs.f2fs -q -f "$work/$fs-data.img" >/dev/null ;;
  esac || { echo "FAIL: mkfs of $fs"; exit 1; }
  cp --sparse=always "$work/$fs-data.img" "$work/$fs-base.img"
  truncate -s 256M "$work/$fs-log.img"
  disks+=("$work/$fs-data.img" "$work/$fs-log.img")
done

boot_started=$SECONDS
if ! vm_boot "$work/initrd" "$work/console.log" "${disks[@]}"; then
  echo "FAIL: the guest did not finish; its console:"; tail -n 40 "$work/console.log"; exit 1
fi
echo "guest ran in $((SECONDS - boot_started)) s; its console:"
grep -v '^\[' "$work/console.log" | sed -n '/insmod\|== /,$p' | sed 's/^/  | /'

# A file system this host's kernel lacks is recovered and checked in a
# second boot of the guest, with every state on one disk.
check_in_guest() {  # fs
  local fs=$1 dir=$work/check-$1
  mkdir -p "$dir"
  python3 "$repo/tests/replay_log_writes.py" "$fs" "$work/$fs-base.img" "$work/$fs-log.img" "$dir" --pack || return 1
  vm_initramfs "$dir/initrd" virtio_blk virtio_pci dm-mod "$fs" -- \
    "$(command -v dmsetup)=/sbin/dmsetup" "$(command -v "fsck.$fs")=/sbin/fsck.$fs" \
    "$dir/states.count=/states.count" "$dir/files.list=/files-list" \
    "$repo/tests/vm/${fs}_check_guest.sh=/scenario"
  if ! vm_boot "$dir/initrd" "$dir/console.log" "$dir/states.img"; then
    echo "FAIL: the guest that checks $fs did not finish; its console:"; tail -n 20 "$dir/console.log"; return 1
  fi
  rm -f "$dir/states.img"
  python3 "$repo/tests/replay_log_writes.py" "$fs" "$work/$fs-base.img" "$work/$fs-log.img" "$dir" --judge "$dir/console.log"
}

status=0
pids=()
for fs in $file_systems; do
  if [ "$fs" = f2fs ]; then
    check_in_guest "$fs" > "$work/check-$fs.out" 2>&1 &
    pids+=("$fs:$!")
    continue
  fi
  mkdir -p "$work/check-$fs"
  python3 "$repo/tests/replay_log_writes.py" "$fs" "$work/$fs-base.img" "$work/$fs-log.img" "$work/check-$fs" \
    > "$work/check-$fs.out" 2>&1 &
  pids+=("$fs:$!")
done
summaries=()
for entry in "${pids[@]}"; do
  fs=${entry%%:*}
  wait "${entry#*:}" || status=1
  cat "$work/check-$fs.out"
  summaries+=("$(sed -n 's/^summary: //p' "$work/check-$fs.out" | tail -n 1)")
done
echo "summary: $(IFS=';'; echo "${summaries[*]}" | sed 's/;/; /g') ($((SECONDS - started)) s, $(vm_accelerator))"
exit "$status"
