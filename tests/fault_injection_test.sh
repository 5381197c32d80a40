#!/usr/bin/env bash
# Fails, and then kills, the built program at each system call it makes once
# it has opened the file, through strace's fault injection, and checks after
# every run that the file holds its old or its new content and that nothing
# is left beside it. Exits 77 (skipped) where strace or ptrace is unavailable.
set -uo pipefail

program=${1:?usage: fault_injection_test.sh PROGRAM}
old=$'HEADER01\r\n42\r\nABCDEFGHIJ\r\n'
new=$'HEADER01\r\n42\r\nABC"DEFGHIJ"\r\n'

if ! command -v strace >/dev/null; then
  echo "SKIPPED: strace is not installed"; exit 77
fi
if ! strace -o /dev/null true 2>/dev/null; then
  echo "SKIPPED: ptrace is not permitted here"; exit 77
fi

work=$(mktemp -d /tmp/rw-fault-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/files"
cd "$work/files"

# The system calls of a normal run, from the first open of the file on, as
# "name occurrence" pairs: the occurrence counts that name's calls over the
# whole run, which is what strace's "when=" counts.
printf '%s' "$old" > data.txt
strace -o ../trace -qq "$program" data.txt
[ "$(cat data.txt)" = "$(printf '%s' "$new")" ] || { echo "FAIL: a plain run did not rewrite"; exit 1; }
points=$(awk '
  { name = $1; sub(/\(.*/, "", name); if (name == "" || name ~ /^\+\+\+/) next
    count[name]++
    if (!started && name == "openat" && $0 ~ /data\.txt/) started = 1
    if (started && name != "exit_group") print name, count[name] }' ../trace)
[ -n "$points" ] || { echo "FAIL: no system calls found after the open"; exit 1; }

fail() {  # what message
  echo "FAIL ($1): $2"; failures=$((failures + 1))
}
holds() {  # content: the file holds exactly these bytes
  [ "$(cat data.txt; printf x)" = "${1}x" ]
}
check() {  # what: the file holds its old or its new content
  holds "$old" || holds "$new" || { fail "$1" "the file holds neither its old nor its new content"; od -c data.txt; }
}
check_alone() {  # what [pattern]: nothing beside the file, but what matches the pattern
  local leftover
  leftover=$(ls -A | grep -v -x -e data.txt ${2:+-e "$2"} || true)
  [ -z "$leftover" ] || fail "$1" "left $leftover"
}

failures=0
fault_points=0
kill_points=0
while read -r name occurrence; do
  # A failed call: the run must end normally with status 0 and leave nothing.
  for error in EIO ENOSPC; do
    printf '%s' "$old" > data.txt
    strace -o /dev/null -qq -e trace="$name" -e inject="$name:error=$error:when=$occurrence" \
      "$program" data.txt > ../out 2> ../err
    status=$?
    what="$name #$occurrence fails with $error"
    check "$what"
    [ "$status" -eq 0 ] || fail "$what" "status $status"
    [ -s ../out ] || [ -s ../err ] && fail "$what" "output"
    check_alone "$what"
    fault_points=$((fault_points + 1))
  done
  # A kill at the call: the file must still be old or new. A temporary file
  # may stay behind; it is removed before the next run.
  printf '%s' "$old" > data.txt
  # The inner shell waits for the killed run, so its report goes nowhere.
  sh -c '"$@" > /dev/null 2>&1; true' sh strace -o /dev/null -qq -e trace="$name" \
    -e inject="$name:signal=KILL:when=$occurrence" "$program" data.txt 2>/dev/null
  check "killed at $name #$occurrence"
  check_alone "killed at $name #$occurrence" '.rewrite-......'
  rm -f .rewrite-*
  kill_points=$((kill_points + 1))
done <<< "$points"

# An interrupt or termination signal is held while a stream operation runs
# and takes effect when it returns: during a read or during the opening of the
# replacement (the temporary file exists by then) the file keeps its old
# content and the temporary file is removed; during the close, which writes,
# syncs and renames, the close finishes first and the file holds the new
# content. Either way the process ends by the signal and leaves nothing.
signal_points=0
for signal in INT TERM HUP; do
  for point in read:old fchmod:old write:new fsync:new renameat:new; do
    call=${point%%:*}; expect=${point#*:}
    printf '%s' "$old" > data.txt
    sh -c '"$@" > /dev/null 2>&1; echo $? > ../status' sh strace -o /dev/null -qq -e trace=$call \
      -e inject=$call:signal=$signal:when=1 "$program" data.txt 2>/dev/null
    if [ "$expect" = old ]; then want=$old; else want=$new; fi
    holds "$want" || fail "SIG$signal at $call" "not the $expect content"
    [ "$(cat ../status)" -gt 128 ] || fail "SIG$signal at $call" "not ended by the signal"
    check_alone "SIG$signal at $call"
    signal_points=$((signal_points + 1))
  done
done

# A fault ends the process after one line on stderr with the signal's number
# and the faulting address in hexadecimal; the file is untouched.
printf '%s' "$old" > data.txt
{ strace -o /dev/null -qq -e trace=read -e inject=read:signal=SEGV:when=1 \
    "$program" data.txt > /dev/null 2> ../err; } 2>/dev/null
if ! grep -qx 'rewrite: fault: signal 0xb at address 0x[0-9a-f]*' ../err || [ "$(wc -l < ../err)" -ne 1 ]; then
  fail "fault at the read" "the diagnostic is not one line with hexadecimal figures:"; cat ../err
fi
holds "$old" || fail "fault at the read" "the file changed"

echo "signal points: $signal_points"
echo "fault points: $fault_points, kill points: $kill_points, failures: $failures"
[ "$failures" -eq 0 ]
