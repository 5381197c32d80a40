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
# is also run over a small tree (tests/vm/power_loss_tree.sh) with its
# journal, and every state after it began is finished with --resume in a
# second boot of the guest, where each state's disk has the device number
# the journal knows; the tree must then be one uninterrupted run's, made
# here by the same program over the same tree. File systems: FILE_SYSTEMS,
# "ext4 xfs btrfs f2fs" by default; f2fs states are checked in that second
# boot too, since this host's kernel has no f2fs. Downloads and the kernel
# are kept in VM_CACHE (build-vm/cache). Needs root, qemu-system-x86_64,
# busybox-static, dmsetup, mkfs for each file system and their checkers.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/tests/vm/vm_support.sh"

program=${1:-$repo/build-ci/rewrite}
tree_program=${2:-}
[ -n "$tree_program" ] || [ ! -x "$repo/build-ci/rewrite_tree/rewrite-tree" ] || tree_program=$repo/build-ci/rewrite_tree/rewrite-tree
file_systems=${FILE_SYSTEMS:-ext4 xfs btrfs f2fs}
cache=${VM_CACHE:-$repo/build-vm/cache}
[ -x "$program" ] || { echo "FAIL: no program at $program"; exit 1; }
[ -z "$tree_program" ] || tree_program=$(realpath -e -- "$tree_program") || { echo "FAIL: no tree program at ${2:-}"; exit 1; }
{ ldd "$program" 2>&1 || true; } | grep -q 'statically linked\|not a dynamic' || { echo "FAIL: $program is not statically linked"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: the power-loss test needs root (loop mounts)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/power-loss.XXXXXX")
trap 'umount -q "$work"/check-*/mnt 2>/dev/null; [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
started=$SECONDS

vm_fetch_kernel "$cache" || exit 1
echo "accelerator: $(vm_accelerator)"
files=("$program=/bin/rewrite" "$(command -v dmsetup)=/sbin/dmsetup" "$repo/tests/vm/power_loss_guest.sh=/scenario")
fixtures=$work/fixtures
if [ -n "$tree_program" ]; then
  { ldd "$tree_program" 2>&1 || true; } | grep -q 'statically linked\|not a dynamic' || { echo "FAIL: $tree_program is not statically linked"; exit 1; }
  files+=("$tree_program=/bin/rewrite-tree" "$repo/tests/vm/power_loss_tree.sh=/power-loss-tree")
  echo "tree program: $tree_program"
  # What one uninterrupted run makes of the tree, and of that again (a file
  # quoted twice), by the same program here; the guest makes the same tree
  # with the same busybox.
  /bin/busybox sh "$repo/tests/vm/power_loss_tree.sh" "$fixtures/old/tree" || { echo "FAIL: the tree fixture"; exit 1; }
  cp -a "$fixtures/old" "$fixtures/new"
  (cd "$fixtures/new" && "$tree_program" -q tree) || { echo "FAIL: the uninterrupted run over the fixture failed"; exit 1; }
  cp -a "$fixtures/new" "$fixtures/twice"
  (cd "$fixtures/twice" && "$tree_program" -q tree) || { echo "FAIL: the second run over the fixture failed"; exit 1; }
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

# Each state is rebuilt and, on a file system this host mounts, checked
# here; the states to check in the guest (f2fs, which this host's kernel
# lacks) and those to resume are packed, a disk for each file system.
pids=()
for fs in $file_systems; do
  mode=
  [ "$fs" = f2fs ] && mode=--pack
  mkdir -p "$work/check-$fs"
  python3 "$repo/tests/replay_log_writes.py" "$fs" "$work/$fs-base.img" "$work/$fs-log.img" "$work/check-$fs" \
    "$fixtures" $mode > "$work/check-$fs.out" 2>&1 &
  pids+=("$fs:$!")
done
status=0
for entry in "${pids[@]}"; do
  fs=${entry%%:*}
  wait "${entry#*:}" || status=1
  cat "$work/check-$fs.out"
done

# The second boot: every packed state mapped on its own, recovered,
# checked where it is to be, and resumed.
: > "$work/states.list"
state_disks=()
state_files=("$(command -v dmsetup)=/sbin/dmsetup" "$repo/tests/vm/state_check_guest.sh=/scenario"
             "$work/states.list=/states.list")
[ -n "$tree_program" ] && state_files+=("$tree_program=/bin/rewrite-tree")
for fs in $file_systems; do
  dir=$work/check-$fs
  [ -s "$dir/states.count" ] || continue
  read -r count sectors < "$dir/states.count"
  [ "$count" -gt 0 ] || continue
  mode=resume
  if [ "$fs" = f2fs ]; then
    mode=check
    state_files+=("$(command -v "fsck.$fs")=/sbin/fsck.$fs" "$dir/files.list=/files-list")
  fi
  echo "$fs $count $sectors $mode" >> "$work/states.list"
  state_disks+=("$dir/states.img")
done
if [ ${#state_disks[@]} -gt 0 ]; then
  vm_initramfs "$work/states-initrd" virtio_blk virtio_pci dm-mod $file_systems -- "${state_files[@]}"
  guest_started=$SECONDS
  if ! vm_boot "$work/states-initrd" "$work/states-console.log" "${state_disks[@]}"; then
    echo "FAIL: the guest that checks and resumes the states did not finish; its console:"
    tail -n 20 "$work/states-console.log"
    status=1
  fi
  echo "the states' guest ran in $((SECONDS - guest_started)) s"
  rm -f "${state_disks[@]}"
fi

summaries=()
for fs in $file_systems; do
  python3 "$repo/tests/replay_log_writes.py" "$fs" "$work/$fs-base.img" "$work/$fs-log.img" "$work/check-$fs" \
    "$fixtures" --judge "$work/states-console.log" > "$work/judge-$fs.out" 2>&1 || status=1
  cat "$work/judge-$fs.out"
  summaries+=("$(sed -n 's/^summary: //p' "$work/judge-$fs.out" | tail -n 1)")
done
echo "summary: $(IFS=';'; echo "${summaries[*]}" | sed 's/;/; /g') ($((SECONDS - started)) s, $(vm_accelerator))"
exit "$status"
