#!/usr/bin/env bash
# The kernel's own files are never taken for files to rewrite. A proc and a
# sysfs of the test's own, mounted inside a tree beside a real file: the
# dry run over the tree lists the real file only (the walk does not enter
# the mounts), the mounts named on the command line get one `left-alone
# not-a-file` line each, a file in a mount named directly gets that line
# too, and rewrite never reads such a file (strace watches it, with every
# write made to fail, so that not even a fault of the program could write
# into the kernel). The real file is still rewritten by a run over the
# tree. Mounting needs root: exits 77 (skipped) without it, or where the
# mounts are refused.
set -uo pipefail
. "$(dirname "$(realpath -e "${BASH_SOURCE[0]}")")/e2e_fixtures.sh"
rewrite=$(realpath -e -- "${1:?usage: kernel_files_test.sh REWRITE REWRITE_TREE}")
tree=$(realpath -e -- "${2:?usage: kernel_files_test.sh REWRITE REWRITE_TREE}")
if [ "$(id -u)" -ne 0 ]; then echo "SKIPPED: mounting proc and sysfs needs root"; exit 77; fi
work=$(mktemp -d /tmp/rw-kernel-XXXXXX)
cleanup() {
  umount "$work/t/p" 2>/dev/null
  umount "$work/t/s" 2>/dev/null
  rmdir "$work/t/p" "$work/t/s" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/t/p" "$work/t/s" "$work/t/real"
if ! mount -t proc proc "$work/t/p" 2>/dev/null || ! mount -t sysfs sysfs "$work/t/s" 2>/dev/null; then
  echo "SKIPPED: proc or sysfs cannot be mounted here"; exit 77
fi
printf '%s' "$old" > "$work/t/real/a.txt"
# Read-only kernel files of the form the rewrite takes (three lines, or one
# line long enough to fill the three buffers).
kernel_file=$work/t/p/sys/fs/dentry-state
[ -r "$kernel_file" ] || kernel_file=$work/t/p/sys/fs/inode-state

# The dry run over the tree: the real file, nothing of the mounts.
"$tree" -n -v "$work/t" > "$work/out" 2> "$work/err"
status=$?
[ "$status" -eq 0 ] || fail "dry run over the tree: status $status"
lines=$(grep -c . "$work/out")
walk_keeps_out=true
if [ "$lines" -ne 1 ] || ! grep -qx $'would-rewrite\t-\t'"$work/t/real/a.txt" "$work/out"; then
  fail "dry run over the tree: $lines lines, not the real file's alone: $(grep -v "$work/t/real" "$work/out" | head -n 3)"
  walk_keeps_out=false
fi

# The mounts, a directory in each and a kernel file, named directly.
"$tree" -n -v "$work/t/p" "$work/t/s" "$work/t/p/sys" "$work/t/s/kernel" "$kernel_file" > "$work/out" 2> "$work/err"
status=$?
[ "$status" -eq 1 ] || fail "dry run over the mounts named: status $status, not 1"
for named in "$work/t/p" "$work/t/s" "$work/t/p/sys" "$work/t/s/kernel" "$kernel_file"; do
  grep -qx $'left-alone\tnot-a-file\t'"$named" "$work/out" || fail "$named: no left-alone not-a-file line"
done
lines=$(grep -c . "$work/out")
[ "$lines" -eq 5 ] || fail "dry run over the mounts named: $lines lines, not 5: $(grep -v not-a-file "$work/out" | head -n 3)"

# rewrite on the kernel file: it is not even read. (A sanitizer's leak
# check cannot run under strace, and would write its own complaint.)
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -qq -o "$work/trace" -e trace=openat,read,write,pwrite64,ftruncate,fallocate \
  -e inject=write,pwrite64,ftruncate,fallocate:error=EIO "$rewrite" "$kernel_file" > "$work/rewrite.out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "rewrite $kernel_file: status $status"
[ ! -s "$work/rewrite.out" ] || fail "rewrite $kernel_file: output $(head -c 200 "$work/rewrite.out")"
fd=$(grep -E "openat\(.*\"$(basename "$kernel_file")\", O_RDONLY[^P]*\) = [0-9]+$" "$work/trace" | grep -v O_PATH | tail -n 1 | sed 's/.* = //')
if [ -n "$fd" ] && grep -qE "^read\($fd," "$work/trace"; then
  fail "rewrite $kernel_file: it read the file: $(grep -E "^read\($fd," "$work/trace" | head -n 1)"
fi
grep -qE '^(write|pwrite64|ftruncate|fallocate)\(' "$work/trace" &&
  fail "rewrite $kernel_file: it tried to write: $(grep -E '^(write|pwrite64|ftruncate|fallocate)\(' "$work/trace" | head -n 1)"

# A run over the tree still rewrites the real file; only where the dry run
# kept out of the mounts, lest a failing program write into this kernel.
if $walk_keeps_out; then
  "$tree" "$work/t" > "$work/out" 2>&1
  status=$?
  [ "$status" -eq 0 ] || fail "run over the tree: status $status: $(tail -n 1 "$work/out")"
  cmp -s "$work/t/real/a.txt" <(printf '%s' "$new") || fail "run over the tree: the real file was not rewritten"
else
  echo "(no run over the tree: its dry run walked into the mounts)"
fi

echo "kernel files: $failures failures"
[ "$failures" -eq 0 ]
