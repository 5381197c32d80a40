#!/usr/bin/env bash
# Sends the built program, at each system call it makes once it has opened
# the file, each signal that can be caught and whose default action ends the
# process, through strace's signal injection. Such a signal is held while the
# file is read, replaced or written, and takes effect once that step is done:
# every run must leave the old or the whole new content, nothing beside the
# file, and end by that very signal. At the points of the fault sweep, over
# its fixtures (sweep_fixtures, sweep_points): a file with one link (the
# replacement), the same where /proc seems missing (the new file has a name
# from its creation on), a file with two links (written in place), and
# where they can be made one with an extended attribute and the
# set-group-ID bit, and that one of the user nobody, run as nobody.
# Exits 77 (skipped) where strace or ptrace is unavailable.
set -uo pipefail

. "$(dirname "$(realpath -e "${BASH_SOURCE[0]}")")/injection_support.sh"
start_sweep signal "${1:?usage: signal_injection_test.sh PROGRAM}"
# The signals that dump core would leave a core file beside data.txt.
ulimit -c 0

# By name, and one real-time signal by number (the host's first ones are
# taken by the C library).
signals="HUP INT QUIT TRAP ABRT USR1 USR2 PIPE ALRM TERM STKFLT XCPU VTALRM PROF IO PWR SYS 40"

signal_number() {  # name or number
  case $1 in [0-9]*) echo "$1" ;; *) kill -l "$1" ;; esac
}

# Every signal at every point of the fault sweep (sweep_points) for one
# fixture, in its own directory; the fixtures run side by side. Ends with
# the number of its failures.
test_fixture() {  # fixture
  local fixture=$1 want="old new"
  enter_fixture "$fixture"
  sweep_points "$fixture" || { echo "$failures"; return; }
  [ "$fixture" = linked ] && want="old in_place"

  local runs=0 old_kept=0 new_kept=0 name occurrence signal
  while read -r name occurrence _; do
    for signal in $signals; do
      make_fixture "$fixture"
      traced_run "$name$fixture_calls" "${fixture_options[@]}" -e inject="$name:signal=$signal:when=$occurrence"
      what="$fixture: SIG$signal at $name #$occurrence"
      case " $want " in
        *" $got "*) if [ "$got" = old ]; then old_kept=$((old_kept + 1)); else new_kept=$((new_kept + 1)); fi ;;
        *) fail "$what" "left $got, not one of: $want" ;;
      esac
      [ "$status" -eq $((128 + $(signal_number "$signal"))) ] || fail "$what" "status $status, not ended by the signal"
      [ -z "$output" ] || fail "$what" "output: $output"
      [ -z "$left" ] || fail "$what" "left $left"
      runs=$((runs + 1))
    done
  done <<< "$points"
  echo "$fixture: $runs signal points ($(wc -l <<< "$points") calls x $(wc -w <<< "$signals") signals)," \
    "$old_kept left the old content, $new_kept the new"
  echo "$failures"
}

sweep_fixtures
# shellcheck disable=SC2086  # the fixtures' names are words
run_fixtures_side_by_side "$work" $fixtures
# A fault signal that another process sends (kill -SEGV) is an interrupt
# like any other, not a fault of the program's: it waits while the run is
# held at the in-place emptying (ftruncate) or at the replacement's sync, and
# ends the run only once the step is done, without the fault line. (strace
# injects its signals as the kernel's own, so these are sent with kill while
# strace holds the run.)
held_in() {  # tracer call_number: the traced program stands still in that call
  local tracee seen=0 tries
  for tries in $(seq 500); do
    tracee=$(cat "/proc/$1/task/$1/children" 2>/dev/null)
    if [ -n "$tracee" ] && [ "$(cut -d' ' -f1 "/proc/${tracee%% *}/syscall" 2>/dev/null)" = "$2" ] &&
       [ "$(sed 's/.*) //' "/proc/${tracee%% *}/stat" 2>/dev/null | cut -c1)" = t ]; then
      seen=$((seen + 1)); [ "$seen" -ge 5 ] && { echo "${tracee%% *}"; return 0; }
    else
      seen=0
    fi
    sleep 0.01
  done
  return 1
}
mkdir "$work/sent" && cd "$work/sent" || exit 1
sent_runs=0
for fixture in plain linked; do
  if [ "$fixture" = linked ]; then call=ftruncate number=77 want="in_place"; else call=fsync number=74 want="new"; fi
  for signal in SEGV BUS FPE ILL; do
    make_fixture "$fixture"
    inode=$(stat -c %i data.txt)
    strace -o /dev/null -qq -e trace="$call" -e inject="$call:delay_exit=1000000:when=1" \
      "$program" data.txt > ../sent.out 2>&1 &
    tracer=$!
    what="$fixture: SIG$signal sent while held at $call"
    if tracee=$(held_in "$tracer" "$number"); then
      kill -s "$signal" "$tracee"
    else
      fail "$what" "the run was never seen held"
    fi
    wait "$tracer" 2>/dev/null
    got=$(outcome "$inode")
    [ "$got" = "$want" ] || fail "$what" "left $got, not $want"
    [ -s ../sent.out ] && fail "$what" "output: $(head -c 200 ../sent.out)"
    left=$(strays data.txt other)
    [ -z "$left" ] || fail "$what" "left $left"
    sent_runs=$((sent_runs + 1))
  done
done
echo "fault signals sent by another process: $sent_runs runs"

echo "signal injection: $failures failures$fixtures_note"
[ "$failures" -eq 0 ]
