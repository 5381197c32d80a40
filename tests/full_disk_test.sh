#!/usr/bin/env bash
# A real full disk: a small tmpfs is filled to the last block, and the
# rewrite must fail for want of space with the original intact and nothing
# left beside it. Exits 77 (skipped) where mounting is not allowed.
set -uo pipefail

program=${1:?usage: full_disk_test.sh PROGRAM}
old=$'HEADER01\r\n42\r\nABCDEFGHIJ\r\n'
new=$'HEADER01\r\n42\r\nABC"DEFGHIJ"\r\n'

mnt=$(mktemp -d /tmp/rw-full-XXXXXX)
cleanup() { umount "$mnt" 2>/dev/null; rmdir "$mnt"; }
trap cleanup EXIT
if ! mount -t tmpfs -o size=256k,nr_inodes=64 rewrite-test "$mnt" 2>/dev/null; then
  echo "SKIPPED: cannot mount a tmpfs here (needs root)"; exit 77
fi

printf '%s' "$old" > "$mnt/data.txt"
# A file that has room shows the tool works on this file system at all.
printf '%s' "$old" > "$mnt/control.txt"
"$program" "$mnt/control.txt"
[ "$(cat "$mnt/control.txt")" = "$(printf '%s' "$new")" ] || { echo "FAIL: no rewrite with room"; exit 1; }
rm "$mnt/control.txt"

dd if=/dev/zero of="$mnt/filler" bs=4k 2>/dev/null
"$program" "$mnt/data.txt" > "$mnt/../rw-full-out" 2>&1 || true
status=0
if [ "$(cat "$mnt/data.txt"; printf x)" != "${old}x" ]; then
  echo "FAIL: the file changed on a full disk"; od -c "$mnt/data.txt"; status=1
fi
left=$(ls -A "$mnt" | grep -v -x -e data.txt -e filler || true)
[ -z "$left" ] || { echo "FAIL: left $left"; status=1; }
rm -f "$mnt/../rw-full-out"

# With the filler gone the same file is rewritten.
rm "$mnt/filler"
"$program" "$mnt/data.txt"
[ "$(cat "$mnt/data.txt")" = "$(printf '%s' "$new")" ] || { echo "FAIL: no rewrite after space was freed"; status=1; }
[ "$status" -eq 0 ] && echo "full disk: original intact, nothing left behind"
exit "$status"
