#!/usr/bin/env bash
# Another program's work is never lost, and a file system's own doings are
# no other program's: the built program over files that another program
# holds open for appending, maps for writing or edits while the run is held,
# on a file system with whole-second times, under overlayfs, and with an
# XFS project ID. Each case runs where its file system can be made (root,
# loop devices, the mkfs programs); a case that cannot run says why.
set -uo pipefail

here=$(dirname "$(realpath -e "${BASH_SOURCE[0]}")")
. "$here/injection_support.sh"
resolve_program "${1:?usage: other_programs_test.sh PROGRAM}"

work=$(mktemp -d /tmp/rw-others-XXXXXX)
mounts=()
cleanup() {
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[$i]}" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
skipped=()
passed=0

pass() { echo "ok: $1"; passed=$((passed + 1)); }
skip() { echo "skipped ($1): $2"; skipped+=("$1"); }

# Waits until the program that strace ($1) runs stands still where strace
# holds it: seen stopped at several polls in a row, or false after 10 s.
wait_held() {
  local tracer=$1 child seen=0 tries
  for ((tries = 0; tries < 1000; tries++)); do
    child=$(cat "/proc/$tracer/task/$tracer/children" 2>/dev/null | awk '{ print $1 }')
    if [ -n "$child" ] && [ "$(awk '{ sub(/.*\) /, ""); print substr($0, 1, 1) }' "/proc/$child/stat" 2>/dev/null)" = t ]; then
      seen=$((seen + 1))
      [ "$seen" -ge 5 ] && return 0
    else
      seen=0
    fi
    sleep 0.01
  done
  return 1
}

# A loop image of `size` made by `mkfs...`, mounted on `mount_point`.
make_file_system() {  # image size mount_point mkfs-command...
  local image=$1 size=$2 point=$3
  shift 3
  truncate -s "$size" "$image" && "$@" "$image" >/dev/null 2>&1 && mkdir -p "$point" &&
    mount -o loop "$image" "$point" 2>/dev/null && mounts+=("$point")
}

can_mount=1
if [ "$(id -u)" -ne 0 ] || ! command -v losetup >/dev/null || ! losetup -f >/dev/null 2>&1; then
  can_mount=0
fi

# A program holding the file open for appending (a logger) writes after the
# run: its line must be in the file under the name, not in a replaced one.
case_open_appender() {
  local dir=$work/appender
  mkdir -p "$dir" && printf '%s' "$old" > "$dir/data.txt"
  exec 7>>"$dir/data.txt"
  "$program" "$dir/data.txt"
  printf 'logged\r\n' >&7
  exec 7>&-
  if holds "$dir/data.txt" "${old}logged"$'\r\n'; then pass "an open appender's line is kept"
  else fail "open appender" "the file holds $(od -c "$dir/data.txt" | head -3 | tr -s ' ')"; fi
}

# A program that maps the file for writing stores into it after the run.
case_shared_mapping() {
  local dir=$work/mapping
  mkdir -p "$dir" && printf '%s' "$old" > "$dir/data.txt"
  python3 - "$program" "$dir/data.txt" <<'PY'
import mmap, os, subprocess, sys
program, name = sys.argv[1], sys.argv[2]
fd = os.open(name, os.O_RDWR)
area = mmap.mmap(fd, 0, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
os.close(fd)
subprocess.run([program, name], check=True)
area[0:8] = b"MAPPEDXX"
area.flush()
area.close()
PY
  if holds "$dir/data.txt" "MAPPEDXX${old:8}"; then pass "a shared mapping's store is kept"
  else fail "shared mapping" "the file holds $(od -c "$dir/data.txt" | head -3 | tr -s ' ')"; fi
}

# Another program makes a same-size edit while the run is held between its
# read and its write, within the second of the read, on a file system that
# keeps whole seconds only (ext4 with 128-byte inodes): size and times tell
# nothing, the edit must stand all the same.
case_whole_second_edit() {
  if [ "$can_mount" -eq 0 ]; then skip "whole-second edit" "needs root and a loop device"; return; fi
  if ! command -v strace >/dev/null || ! strace -o /dev/null true 2>/dev/null; then
    skip "whole-second edit" "needs strace"; return
  fi
  local point=$work/coarse attempt edit
  if ! make_file_system "$work/coarse.img" 32M "$point" mkfs.ext4 -q -F -I 128; then
    skip "whole-second edit" "no ext4 with 128-byte inodes here"; return
  fi
  edit=$'HEADER01\r\n42\r\nZYXWVUTSRQ\r\n'
  for attempt in 1 2 3 4 5; do
    # Made at the beginning of a second, so that the edit falls in the
    # second the file was made and read in.
    sleep "$(printf '0.%03d' $(( 999 - 10#$(date +%N | cut -c1-3) )))"
    printf '%s' "$old" > "$point/data.txt"
    local before
    before=$(stat -c %Y "$point/data.txt")
    strace -o /dev/null -qq -e trace=read -e inject=read:delay_exit=400000:when=1 \
      "$program" "$point/data.txt" &
    local tracer=$!
    if ! wait_held "$tracer"; then wait "$tracer"; fail "whole-second edit" "the run was never held"; return; fi
    printf '%s' "$edit" | dd of="$point/data.txt" conv=notrunc status=none
    wait "$tracer"
    [ "$(stat -c %Y "$point/data.txt")" = "$before" ] || continue
    if holds "$point/data.txt" "$edit"; then pass "a same-size edit in the same second is kept"
    else fail "whole-second edit" "the edit was lost: $(od -c "$point/data.txt" | head -3 | tr -s ' ')"; fi
    return
  done
  skip "whole-second edit" "no edit fell in the second of the read in 5 tries"
}

# One overlay for the cases below, mounted once: its lower layer holds
# data.txt, and a.txt with a second link, b.txt. Where it cannot be mounted,
# $overlay_missing says why.
overlay_missing=
mount_overlay() {
  local dir=$work/overlay
  if [ "$(id -u)" -ne 0 ]; then overlay_missing="needs root"; return; fi
  mkdir -p "$dir/lower" "$dir/upper" "$dir/work" "$dir/merged"
  printf '%s' "$old" > "$dir/lower/data.txt"
  printf '%s' "$old" > "$dir/lower/a.txt" && ln "$dir/lower/a.txt" "$dir/lower/b.txt"
  if mount -t overlay overlay -o "lowerdir=$dir/lower,upperdir=$dir/upper,workdir=$dir/work" \
      "$dir/merged" 2>/dev/null; then
    mounts+=("$dir/merged")
  else
    overlay_missing="no overlay mount here"
  fi
}

# A file from an overlay's lower layer is rewritten in the merged view, and
# the lower layer keeps its file.
case_overlay() {
  if [ -n "$overlay_missing" ]; then skip "overlay" "$overlay_missing"; return; fi
  local dir=$work/overlay
  "$program" "$dir/merged/data.txt"
  if holds "$dir/merged/data.txt" "$new" && holds "$dir/lower/data.txt" "$old"; then
    pass "a lower file is rewritten in the merged view"
  else
    fail "overlay" "merged holds $(head -c 40 "$dir/merged/data.txt" | od -c | head -2 | tr -s ' '), lower $(head -c 40 "$dir/lower/data.txt" | od -c | head -2 | tr -s ' ')"
  fi
}

# Another program changes the file in the last moment, while the run is
# held just before its own rename: it saves its own file over the name (a
# rename, as editors save), changes the mode, or adds a hard link. Its work
# must stand, the file be as that program left it, and nothing be left
# beside it.
case_last_moment_change() {  # what
  if ! command -v strace >/dev/null || ! strace -o /dev/null true 2>/dev/null; then
    skip "last-moment change ($1)" "needs strace"; return
  fi
  local dir=$work/last-$1 saved=$'saved by another program\n' left expected
  mkdir -p "$dir" && printf '%s' "$old" > "$dir/data.txt" && printf '%s' "$saved" > "$dir/save"
  strace -o /dev/null -qq -e trace=rename,renameat,renameat2 \
    -e inject=rename,renameat,renameat2:delay_enter=400000:when=1 "$program" "$dir/data.txt" &
  local tracer=$!
  if ! wait_held "$tracer"; then wait "$tracer"; fail "last-moment change ($1)" "the run was never held"; return; fi
  case $1 in
    save) mv "$dir/save" "$dir/data.txt"; expected=$saved ;;
    mode) rm "$dir/save"; chmod 600 "$dir/data.txt"; expected=$old ;;
    link) rm "$dir/save"; ln "$dir/data.txt" "$dir/link.txt"; expected=$old ;;
  esac
  wait "$tracer"
  left=$(ls -A "$dir" | grep -v '^data\.txt$\|^link\.txt$' | tr '\n' ' ')
  if ! holds "$dir/data.txt" "$expected" || [ -n "$left" ]; then
    fail "last-moment change ($1)" "the file holds $(od -c "$dir/data.txt" | head -2 | tr -s ' ')${left:+; left beside it: $left}"
  elif [ "$1" = mode ] && [ "$(stat -c %a "$dir/data.txt")" != 600 ]; then
    fail "last-moment change (mode)" "mode $(stat -c %a "$dir/data.txt"), not 600"
  elif [ "$1" = link ] && [ "$(stat -c %i "$dir/data.txt")" != "$(stat -c %i "$dir/link.txt")" ]; then
    fail "last-moment change (link)" "the new link and the name lead to two files"
  else
    pass "another program's last-moment change stands ($1)"
  fi
}

# A lower file with two names is left alone in the merged view, and its
# names stay one file: nothing is copied up (the upper layer holds only
# what the case above rewrote).
case_overlay_linked() {
  if [ -n "$overlay_missing" ]; then skip "overlay, two links" "$overlay_missing"; return; fi
  local dir=$work/overlay
  "$program" "$dir/merged/a.txt"
  local a b upper
  a=$(stat -c %i "$dir/merged/a.txt") b=$(stat -c %i "$dir/merged/b.txt")
  upper=$(ls -A "$dir/upper" | grep -vx 'data\.txt' | tr '\n' ' ')
  if holds "$dir/merged/a.txt" "$old" && [ "$a" = "$b" ] && [ -z "$upper" ]; then
    pass "a lower file of two links is left alone, its links whole"
  else
    fail "overlay, two links" "inodes $a and $b, upper layer: ${upper:-empty}, a.txt $(head -c 40 "$dir/merged/a.txt" | od -c | head -2 | tr -s ' ')"
  fi
}

# A file's project ID (its directory tree's quota) is the new file's too.
case_project_id() {
  if [ "$can_mount" -eq 0 ]; then skip "project ID" "needs root and a loop device"; return; fi
  if ! command -v mkfs.xfs >/dev/null || ! command -v xfs_io >/dev/null; then
    skip "project ID" "needs mkfs.xfs and xfs_io (xfsprogs)"; return
  fi
  local point=$work/xfs
  if ! make_file_system "$work/xfs.img" 320M "$point" mkfs.xfs -q -f; then
    skip "project ID" "no XFS here"; return
  fi
  printf '%s' "$old" > "$point/data.txt"
  xfs_io -c 'chproj 42' "$point/data.txt"
  "$program" "$point/data.txt"
  local project
  project=$(xfs_io -r -c 'lsproj' "$point/data.txt" 2>/dev/null | sed -n 's/.*projid = //p')
  if holds "$point/data.txt" "$new" && [ "$project" = 42 ]; then pass "the project ID is kept"
  else fail "project ID" "project ${project:-?}, content $(head -c 40 "$point/data.txt" | od -c | head -2 | tr -s ' ')"; fi
}

# On XFS as root, where an ACL is listed under two names: a file without
# one, in a directory whose default ACL a new file there would take, is
# rewritten and gets none.
case_xfs_default_acl() {
  local point=$work/xfs
  if ! mountpoint -q "$point" 2>/dev/null; then skip "XFS default ACL" "no XFS here"; return; fi
  if [ "$(id -u)" -ne 0 ] || ! command -v setfacl >/dev/null; then
    skip "XFS default ACL" "needs root and setfacl (acl)"; return
  fi
  mkdir -p "$point/acl" && setfacl -d -m u:nobody:rwx "$point/acl"
  printf '%s' "$old" > "$point/plain.txt" && mv "$point/plain.txt" "$point/acl/data.txt"
  "$program" "$point/acl/data.txt"
  local acl
  acl=$(getfacl -cp "$point/acl/data.txt" 2>/dev/null | grep -v -e '^\(user\|group\|other\)::' -e '^$' | tr '\n' ' ')
  if holds "$point/acl/data.txt" "$new" && [ -z "$acl" ]; then
    pass "on XFS a file without an ACL under a default ACL is rewritten without one"
  else fail "XFS default ACL" "ACL: ${acl:-none}, content $(head -c 40 "$point/acl/data.txt" | od -c | head -2 | tr -s ' ')"; fi
}

# On XFS the hints of how a file's blocks are laid out, an extent size and
# file streams, are the new file's too.
case_xfs_layout_hints() {
  local point=$work/xfs
  if ! mountpoint -q "$point" 2>/dev/null; then skip "XFS layout hints" "no XFS here"; return; fi
  : > "$point/hinted.txt"
  xfs_io -c 'extsize 64k' -c 'chattr +S' "$point/hinted.txt"
  printf '%s' "$old" >> "$point/hinted.txt"
  "$program" "$point/hinted.txt"
  local size flags
  size=$(xfs_io -r -c extsize "$point/hinted.txt" | sed -n 's/^\[\([0-9]*\)\].*/\1/p')
  flags=$(xfs_io -r -c lsattr "$point/hinted.txt" | cut -d' ' -f1)
  if holds "$point/hinted.txt" "$new" && [ "$size" = 65536 ] && [[ $flags == *S* ]]; then
    pass "on XFS the extent size and file streams are kept"
  else fail "XFS layout hints" "extent size ${size:-?}, flags ${flags:-?}"; fi
}

# On XFS a file of another project than its directory, which hands its own
# to what is made in it, can be neither linked nor renamed there: it is
# written in place and keeps its project.
case_xfs_other_project() {
  local point=$work/xfs
  if ! mountpoint -q "$point" 2>/dev/null; then skip "XFS other project" "no XFS here"; return; fi
  mkdir -p "$point/project" && xfs_io -c 'chproj 5' -c 'chattr +P' "$point/project"
  printf '%s' "$old" > "$point/project/data.txt" && xfs_io -c 'chproj 7' "$point/project/data.txt"
  local inode project
  inode=$(stat -c %i "$point/project/data.txt")
  "$program" "$point/project/data.txt"
  project=$(xfs_io -r -c 'lsproj' "$point/project/data.txt" 2>/dev/null | sed -n 's/.*projid = //p')
  if holds "$point/project/data.txt" "$new" && [ "$project" = 7 ] &&
     [ "$(stat -c %i "$point/project/data.txt")" = "$inode" ]; then
    pass "on XFS a file of another project than its directory is written in place"
  else fail "XFS other project" "project ${project:-?}, content $(head -c 40 "$point/project/data.txt" | od -c | head -2 | tr -s ' ')"; fi
}

case_open_appender
case_shared_mapping
case_whole_second_edit
for what in save mode link; do case_last_moment_change "$what"; done
mount_overlay
case_overlay
case_overlay_linked
case_project_id
case_xfs_default_acl
case_xfs_layout_hints
case_xfs_other_project

echo "other programs: $passed passed, $failures failures${skipped:+, skipped: ${skipped[*]}}"
[ "$failures" -eq 0 ]
