#!/usr/bin/env bash
# What rewrite-tree says of a sync that fails, and what it syncs where one
# sync of the whole file system does not reach the disk.
# - The sync that makes a batch's renames durable fails (strace's fault
#   injection: the second syncfs of each process at the default -j, the
#   sync of the directory at -j 1, where each file is committed by itself):
#   those files are `failed error`, the run ends with status 1 and counts
#   them failed, and yet every file holds its new content and nothing is
#   left beside it. The one-file rewrite stays silent with status 0.
# - On a FUSE volume (bindfs over a directory) the run syncs each file and
#   each directory by itself: the file system's daemon is asked to flush
#   every file, where a sync of the whole file system would reach it not at
#   all.
# Exits 77 (skipped) where strace or ptrace is unavailable; the FUSE part
# is skipped with a message where bindfs or /dev/fuse is missing.
set -uo pipefail
. "$(dirname "$(realpath -e "${BASH_SOURCE[0]}")")/e2e_fixtures.sh"
rewrite=$(realpath -e -- "${1:?usage: tree_sync_test.sh REWRITE REWRITE_TREE}")
tree=$(realpath -e -- "${2:?usage: tree_sync_test.sh REWRITE REWRITE_TREE}")
if ! command -v strace >/dev/null || ! strace -o /dev/null true 2>/dev/null; then
  echo "SKIPPED: strace is missing or ptrace is not permitted here"; exit 77
fi
work=$(mktemp -d /tmp/rw-sync-XXXXXX)
mounted=
cleanup() {
  [ -z "$mounted" ] || fusermount -u "$mounted" 2>/dev/null || umount "$mounted" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

make_files() {  # directory count
  rm -rf "$1" && mkdir -p "$1"
  local i
  for i in $(seq "$2"); do printf '%s' "$old" > "$1/f$i.txt"; done
}

# The files of DIR that hold the new content, and what else is there.
count_new() {
  local file count=0
  for file in "$1"/f*.txt; do cmp -s "$file" <(printf '%s' "$new") && count=$((count + 1)); done
  echo "$count"
}

# --- A failed sync of the renames --------------------------------------------
# jobs, the call whose second use fails in each process, and what is traced.
while read -r jobs call; do
  [ "$jobs" = - ] && jobs=
  what="-j ${jobs:-default}: the second $call fails with EIO"
  dir=$work/sync${jobs}
  make_files "$dir" 60
  options=()
  [ -n "$jobs" ] && options=(-j "$jobs")
  strace -f -qq -o /dev/null -e trace="$call" -e inject="$call:error=EIO:when=2" \
    "$tree" -v "${options[@]}" "$dir" > "$work/out" 2> "$work/err"
  status=$?
  failed=$(grep -c $'^failed\terror\t' "$work/out")
  rewritten=$(grep -c $'^rewritten\t' "$work/out")
  [ "$status" -eq 1 ] || fail "$what: status $status, not 1"
  [ "$failed" -ge 1 ] || fail "$what: no file reported failed ($rewritten rewritten)"
  [ $((failed + rewritten)) -eq 60 ] || fail "$what: $failed failed and $rewritten rewritten of 60"
  grep -q " $failed failed" "$work/err" || fail "$what: the summary does not count $failed failed: $(tail -n 1 "$work/err")"
  # The renames stand: nothing is put back, nothing removed.
  [ "$(count_new "$dir")" -eq 60 ] || fail "$what: $(count_new "$dir") of 60 hold the new content"
  left=$(find "$dir" -mindepth 1 ! -name 'f*.txt' | head -n 3)
  [ -z "$left" ] || fail "$what: left $left"
  echo "$what: $failed failed, $rewritten rewritten, status $status"
done <<'EOF'
- syncfs
1 fsync
EOF

# The one-file program after the same failure of its directory's sync: the
# new content stands, and it says nothing.
make_files "$work/one" 1
strace -qq -o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when=2 "$rewrite" "$work/one/f1.txt" > "$work/out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "rewrite after a failed directory sync: status $status"
[ ! -s "$work/out" ] || fail "rewrite after a failed directory sync: output $(head -c 200 "$work/out")"
[ "$(count_new "$work/one")" -eq 1 ] || fail "rewrite after a failed directory sync: the new content is not in place"
[ "$(ls -A "$work/one")" = f1.txt ] || fail "rewrite after a failed directory sync: left $(ls -A "$work/one")"

# --- FUSE ------------------------------------------------------------------------
if ! command -v bindfs >/dev/null || [ ! -c /dev/fuse ]; then
  echo "SKIPPED (FUSE): bindfs or /dev/fuse is missing"
else
  src=$work/fuse-src mnt=$work/fuse
  mkdir -p "$src" "$mnt"
  for d in 1 2 3; do make_files "$src/d$d" 100; done
  # The daemon in the foreground under strace: each flush a program asks
  # of the file system reaches it as an fsync (or fdatasync) of its own.
  strace -f -qq -o "$work/daemon.trace" -e trace=fsync,fdatasync bindfs -f "$src" "$mnt" &
  daemon=$!
  for _ in $(seq 100); do [ "$(stat -f -c %t "$mnt" 2>/dev/null)" = 65735546 ] && break; sleep 0.05; done
  if [ "$(stat -f -c %t "$mnt" 2>/dev/null)" != 65735546 ]; then
    fail "FUSE: bindfs did not mount"
  else
    mounted=$mnt
    strace -f -qq -y -o "$work/run.trace" -e trace=fsync,syncfs "$tree" "$mnt" > "$work/out" 2>&1
    status=$?
    fusermount -u "$mnt" 2>/dev/null || umount "$mnt"
    mounted=
    wait "$daemon"
    [ "$status" -eq 0 ] || fail "FUSE: status $status: $(tail -n 2 "$work/out")"
    flushes=$(grep -cE '(fsync|fdatasync)\(' "$work/daemon.trace")
    whole=$(grep -c 'syncfs(' "$work/run.trace")
    new_files=0
    for d in 1 2 3; do new_files=$((new_files + $(count_new "$src/d$d"))); done
    [ "$new_files" -eq 300 ] || fail "FUSE: $new_files of 300 files rewritten"
    [ "$flushes" -ge 300 ] || fail "FUSE: the daemon was asked for $flushes flushes for 300 files"
    [ "$whole" -eq 0 ] || fail "FUSE: $whole syncs of the whole file system, which never reach the daemon"
    # The renames of a batch are made durable by one sync of each directory
    # they were made in, not one for each file.
    directory_syncs=$(grep -cE "fsync\([0-9]+<$mnt/d[123]>\)" "$work/run.trace")
    [ "$directory_syncs" -ge 3 ] && [ "$directory_syncs" -lt 150 ] ||
      fail "FUSE: $directory_syncs syncs of the 3 directories for 300 files"
    echo "FUSE: 300 files rewritten, $flushes flushes reached the daemon, $whole whole-file-system syncs, $directory_syncs directory syncs"
  fi
fi

echo "tree sync: $failures failures"
[ "$failures" -eq 0 ]
