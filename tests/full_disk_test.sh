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

cases="bare linked"
make_fixture() {  # case: its file in its own directory of the tmpfs
  mkdir -p "$mnt/$1" && cd "$mnt/$1" || exit 1
  rm -f data.txt other
  printf '%s' "$old" > data.txt
  case $1 in
    linked) ln data.txt other ;;
    attributed) setfattr -n user.x -v kept data.txt && chmod 2754 data.txt ;;
  esac
}
attributes() { stat -c '%a %u %g %h' data.txt; getfattr -d -m - --absolute-names data.txt 2>/dev/null; }
if command -v setfattr >/dev/null && make_fixture attributed 2>/dev/null; then
  cases="$cases attributed"
fi

# Runs the program on the case's data.txt, its output kept in the work
# directory, outside the full disk.
run() {  # case
  cd "$mnt/$1" || exit 1
  "$program" data.txt > "$work/out" 2>&1
  status=$?
}

# A file that has room shows the tool works on this file system at all.
for case_name in $cases; do
  make_fixture "$case_name"
done
mkdir "$mnt/control" && cd "$mnt/control" && printf '%s' "$old" > data.txt
run control
holds "$new" || { echo "FAIL: no rewrite with room"; exit 1; }
rm -r "$mnt/control"

dd if=/dev/zero of="$mnt/filler" bs=4k 2>/dev/null
for case_name in $cases; do
  cd "$mnt/$case_name" || exit 1
  before=$(attributes); inode=$(stat -c %i data.txt)
  run "$case_name"
  got=$(outcome "$inode")
  # In place, the new content needs no more room than the old one's block,
  # so the rewrite may go through even on a full disk; it is whole or absent.
  want="old"
  [ "$case_name" = linked ] && want="old in_place"
  [[ " $want " == *" $got "* ]] || fail "$case_name, full disk" "left $got, not one of: $want"
  [ "$got" = in_place ] && printf '%s' "$old" > data.txt
  [ "$(attributes)" = "$before" ] || fail "$case_name, full disk" "the attributes changed"
  [ "$status" -eq 0 ] || fail "$case_name, full disk" "status $status"
  [ -s "$work/out" ] && fail "$case_name, full disk" "output: $(head -c 200 "$work/out")"
  left=$(strays data.txt other)
  [ -z "$left" ] || fail "$case_name, full disk" "left $left"
done

# With the filler gone the same files are rewritten: by a new file, but the
# linked one in place, and with their attributes.
rm "$mnt/filler"
for case_name in $cases; do
  cd "$mnt/$case_name" || exit 1
  before=$(attributes); inode=$(stat -c %i data.txt)
  run "$case_name"
  got=$(outcome "$inode")
  want=new
  [ "$case_name" = linked ] && want=in_place
  [ "$got" = "$want" ] || fail "$case_name, room again" "left $got, not $want"
  [ "$(attributes)" = "$before" ] || fail "$case_name, room again" "the attributes changed"
  [ -s "$work/out" ] && fail "$case_name, room again" "output: $(head -c 200 "$work/out")"
done
[ "$failures" -eq 0 ] && echo "full disk ($cases): originals intact, nothing left behind or printed; rewritten once there is room"
[ "$failures" -eq 0 ]
