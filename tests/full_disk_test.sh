#!/usr/bin/env bash
# A real full disk: a small tmpfs is filled to the last block, and the
# rewrite must fail for want of space with the original intact, nothing left
# beside it and nothing printed: a bare file, one with a second link (written
# in place, so the room is checked before it is emptied) and one with a user
# extended attribute and the set-group-ID bit (whose copy is a step of its
# own). Once the room is back, each is rewritten. Exits 77 (skipped) where
# mounting is not allowed.
set -uo pipefail

here=$(dirname "$(realpath -e "${BASH_SOURCE[0]}")")
. "$here/injection_support.sh"
resolve_program "${1:?usage: full_disk_test.sh PROGRAM}"

work=$(mktemp -d /tmp/rw-full-XXXXXX)
mnt=$work/mnt
mkdir "$mnt"
cleanup() { cd / && umount "$mnt" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
if ! mount -t tmpfs -o size=256k,nr_inodes=64 rewrite-test "$mnt" 2>/dev/null; then
  echo "SKIPPED: cannot mount a tmpfs here (needs root)"; exit 77
fi

out=$work/out
checks_attributes=1
cases="plain linked"
if command -v setfattr >/dev/null && mkdir "$mnt/probe" && (cd "$mnt/probe" && make_fixture attributed) 2>/dev/null; then
  cases="$cases attributed"
fi
rm -rf "$mnt/probe"

# A file that has room shows the tool works on this file system at all.
mkdir "$mnt/control" && cd "$mnt/control" && make_fixture plain
run
holds data.txt "$new" || { echo "FAIL: no rewrite with room"; exit 1; }
cd / && rm -r "$mnt/control"
for case_name in $cases; do
  mkdir "$mnt/$case_name" && cd "$mnt/$case_name" && make_fixture "$case_name" || exit 1
done

dd if=/dev/zero of="$mnt/filler" bs=4k 2>/dev/null
for case_name in $cases; do
  cd "$mnt/$case_name" || exit 1
  run
  # In place, the new content needs no more room than the old one's block,
  # so the rewrite may go through even on a full disk; it is whole or absent.
  want="old"
  [ "$case_name" = linked ] && want="old in_place"
  [[ " $want " == *" $got "* ]] || fail "$case_name, full disk" "left $got, not one of: $want"
  [ "$got" = in_place ] && printf '%s' "$old" > data.txt
  [ "$(attributes)" = "$before" ] || fail "$case_name, full disk" "the attributes changed"
  check_quiet_end "$case_name, full disk"
done

# With the filler gone the same files are rewritten: by a new file, but the
# linked one in place, and with their attributes.
rm "$mnt/filler"
for case_name in $cases; do
  cd "$mnt/$case_name" || exit 1
  run
  want=new
  [ "$case_name" = linked ] && want=in_place
  [ "$got" = "$want" ] || fail "$case_name, room again" "left $got, not $want"
  [ "$(attributes)" = "$before" ] || fail "$case_name, room again" "the attributes changed"
  check_quiet_end "$case_name, room again"
done
[ "$failures" -eq 0 ] && echo "full disk ($cases): originals intact, nothing left behind or printed; rewritten once there is room"
[ "$failures" -eq 0 ]
