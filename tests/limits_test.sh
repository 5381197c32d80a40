#!/usr/bin/env bash
# Runs the built program under real limits and in directories that keep what
# is put in them: a file-size limit of 0 and of 10 bytes (the new content
# does not fit: the file keeps its old content), a stack of 16 and of 64 KiB
# (old or new content; a stack overflow ends the run with its one fault
# line), and append-only and immutable directories (a temporary file could
# never be removed from them: the file is written in place). Each on a file
# with one link and on one with two, and nothing may be left beside the
# file. Exits 77 (skipped) where prlimit is missing; the directory flags need
# root and a file system that has them, and are skipped with a note without.
set -uo pipefail

here=$(dirname "$(realpath -e "${BASH_SOURCE[0]}")")
. "$here/injection_support.sh"
resolve_program "${1:?usage: limits_test.sh PROGRAM}"
if ! command -v prlimit >/dev/null; then
  echo "SKIPPED: prlimit (util-linux) is not installed"; exit 77
fi

work=$(mktemp -d /tmp/rw-limits-XXXXXX)
# The directory flags go first, or nothing in the directory can be removed.
trap 'chattr -R -a -i "$work" 2>/dev/null; rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$program" "$work/rewrite"
program=$work/rewrite
# A stack overflow would leave a core file beside data.txt.
ulimit -c 0

out=$work/out

# Runs that must each end silently with status 0 and one state, nothing left
# beside the file, on a fresh fixture in a directory of its own. A
# file-size limit in bytes, set by prlimit (the shell's ulimit counts blocks
# of 512 bytes): the new content (28 bytes) fits in neither, so the file
# stays as it was. Directories that keep what is put in them: an
# append-only one lets a file be linked in but never removed, an immutable
# one takes nothing; the file in them is still writable, so it is written in
# place.
size_rows=0 flag_rows=0 flags_skipped=
for limit in size:0 size:10 flag:a flag:i; do
  value=${limit#*:}
  for fixture in plain linked; do
    mkdir -p "$work/${limit/:/-}-$fixture" && cd "$work/${limit/:/-}-$fixture" || exit 1
    make_fixture "$fixture"
    case $limit in
      size:*)
        what="file-size limit $value bytes, $fixture" want=old
        run prlimit --fsize="$value" --
        size_rows=$((size_rows + 1)) ;;
      flag:*)
        if ! chattr +"$value" . 2>/dev/null; then
          flags_skipped=" (the rest skipped: chattr fails here; it needs root and ext4 or the like)"
          continue
        fi
        what="chattr +$value directory, $fixture" want=in_place
        run
        chattr -"$value" .
        flag_rows=$((flag_rows + 1)) ;;
    esac
    [ "$got" = "$want" ] || fail "$what" "left $got, not $want"
    check_quiet_end "$what"
  done
done
echo "file-size limits: $size_rows runs"
echo "append-only and immutable directories: $flag_rows runs$flags_skipped"

# A small stack: the old or the new content (in place on the linked file),
# and either a silent run with status 0 or a stack overflow that prints its
# one fault line and ends by SIGSEGV; never a file left behind. The set-
# group-ID file of another user (nobody, root only) takes the way that
# checks that user's groups. Where the stack starts varies from run to run,
# and with it how deep the program can go, so each case runs a few times.
fault_line='rewrite: fault: signal 0xb at address 0x[0-9a-f]*'
stack_cases="plain linked"
$as_root && stack_cases="$stack_cases linked-set-group-ID"
rows=0 overflows=()
for kib in 16 64; do
  for case_name in $stack_cases $stack_cases $stack_cases $stack_cases $stack_cases $stack_cases; do
    mkdir -p "$work/stack-$case_name" && cd "$work/stack-$case_name" || exit 1
    # The environment's strings live on the same stack: an empty one leaves
    # the program the room the limit names, whatever the caller's holds.
    prefix=(env -i prlimit --stack=$((kib * 1024)) --)
    case $case_name in
      plain) make_fixture plain; want="old new" ;;
      linked) make_fixture linked; want="old in_place" ;;
      linked-set-group-ID)
        chown nobody:nogroup . && make_fixture linked &&
          chown nobody:nogroup data.txt && chmod 2754 data.txt
        prefix+=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
        want="old in_place" ;;
    esac
    run "${prefix[@]}"
    what="stack of $kib KiB, $case_name"
    [[ " $want " == *" $got "* ]] || fail "$what" "left $got, not one of: $want"
    if [ "$status" -eq 139 ] && [[ $output =~ ^$fault_line$ ]]; then
      overflows+=("$kib KiB $case_name")
    elif [ "$status" -ne 0 ] || [ -n "$output" ]; then
      fail "$what" "status $status, output: $output"
    fi
    [ -z "$left" ] || fail "$what" "left $left"
    [ "$case_name" = linked-set-group-ID ] && [ "$(stat -c %a data.txt)" != 2754 ] &&
      fail "$what" "mode $(stat -c %a data.txt), not 2754"
    rows=$((rows + 1))
  done
done
echo "stack limits: $rows runs, ${#overflows[@]} ended by a clean stack overflow$(
  printf '%s\n' "${overflows[@]}" | sort | uniq -c | awk '$2 { printf "%s %s (%s KiB, %s)", sep, $1, $2, $4; sep = "," }' | sed 's/^/:/')"

echo "limits: $failures failures"
[ "$failures" -eq 0 ]
