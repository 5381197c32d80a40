#!/usr/bin/env bash
# Fails the built program at each system call it makes once it has opened the
# file, through strace's fault injection, and checks against a table what
# each failure must leave: the file untouched, replaced by a new file, or
# written in place. Then fails a call together with every later write, kills
# the program at each call, and checks the one line a fault prints. Exits 77
# (skipped) where strace or ptrace is unavailable.
set -uo pipefail

. "$(dirname "$(realpath -e "${BASH_SOURCE[0]}")")/injection_support.sh"
start_sweep fault "${1:?usage: fault_injection_test.sh PROGRAM}"

transient_errors="EIO ENOSPC ENOMEM EDQUOT"
checks_attributes=1
right_errors="EPERM EACCES"

# What a failed call must leave, by the first row whose window and kind of
# call match the call: the state after a transient error (each of
# $transient_errors), after EPERM and after EACCES. A row says what must
# hold, not where a call stands among the others: its window is told by the
# rewrite's landmarks (trace_points): "before" the first write of the new
# content, "written" from that write to the rename, "renamed" after it, or
# "any"; its kind of call is a pattern over the call as trace_points reads
# it, with its descriptors named, most often one of the kinds below. States:
# old (untouched, the same file), new (the new content in a new file,
# renamed over the original), in_place (the new content in the same file).
uid=$(id -u); gid=$(id -g)
# The kinds of call. Making the new file: the look at whether the directory
# takes one (its append-only and immutable flags), and the creation,
# unnamed or under a temporary name.
making='^statx\(directory,|O_TMPFILE|^openat\(directory, "\.rewrite-.*O_CREAT\|O_EXCL'
# Making the new file like the original, in whatever order: its owner,
# mode, extended attributes and inode flags given, and the looks that check
# what it was given.
shaping='^(fchown|fchmod|fsetxattr)\(new,|^ioctl\(new, FS_IOC_(SETFLAGS|FSSETXATTR)|^newfstatat\(new, ""'
# The look at /proc, and the way through it to link a descriptor.
through_proc='^openat\(AT_FDCWD, "/proc"|^(fstatfs|close)\(proc[,)]'
# The lease: taken, the descriptor set to tell of its break, asked after.
lease_taken='F_SETLEASE, F_RDLCK'
lease_set='F_SETSIG, SIGIO|F_GETSIG'
replacing_rules="
# window  transient EPERM    EACCES   call
# Where the process seems unable to link a descriptor by itself (its
# capabilities cannot be read) it does so through /proc; where /proc is not
# seen to be the real one before the new file is made, a named temporary
# file is made; a temporary name's letters come from the clock when the
# host's randomness fails: the same replacement every way. (Once the new
# content is written, a way through /proc that fails leaves the file as it
# was, below.)
any       new       new      new      ^capget\(
before    new       new      new      $through_proc
any       new       new      new      ^getrandom\(
# The lease against other programs' writers: where it cannot be had for
# want of a right, or the descriptor cannot be set to tell of its break,
# the run goes on without one, and a descriptor that cannot say whether it
# was leased is taken for one that was not.
any       new       new      new      $lease_set
any       old       new      new      $lease_taken
# A file system that cannot be told is taken for a local disk.
any       new       new      new      ^fstatfs\([0-9]
# Once the new file and the old have traded names, a lease that cannot be
# seen still held, or an old file that cannot be seen to be the one read,
# puts the old file back.
renamed   old       old      old      F_GETLEASE
renamed   old       old      old      ^newfstatat\(directory, \"\.rewrite-
# After the rename only the directory's sync and the closes are left.
renamed   new       new      new      .
# The directory: one this user may search but not list is opened as a path.
before    old       in_place new      O_RDONLY\|O_CLOEXEC\|O_DIRECTORY
# Before the new content is written, a right missing to make the new file,
# or to make it like the original, is what writing in place is for. A new
# file that already has the owner and group needs no right to them (fchown
# tells a missing right by EPERM).
before    old       in_place in_place $making
before    old       new      in_place ^fchown\(new, CREATOR\)
before    old       in_place in_place $shaping
# From the new content's write to the rename, whatever fails (what the
# write took away given back, the sync, the checks that the file is still
# the one read) leaves the file as it was: a right missing there is no
# reason to write in place.
written   old       old      old      .
any       old       old      old      .
"
in_place_rules="
# window  transient EPERM    EACCES   call
# The lease, as above; it is let go before the file is opened for writing.
any       in_place  in_place in_place $lease_set
any       old       in_place in_place $lease_taken
any       in_place  in_place in_place ^fstatfs\([0-9]
# The room for the new content is reserved before anything changes, and the
# new content is written over the old: a write that fails changed nothing.
# (Where a file system cannot reserve room the file is emptied first, and
# only a failing disk could then leave it empty.)
written   old       old      old      ^write\(original,
# The content is in; a failed sync or close is reported, the file stays new.
written   in_place  in_place in_place .
any       old       old      old      .
"

expected() {  # rules phase line error
  local window transient eperm eacces pattern
  while read -r window transient eperm eacces pattern; do
    case $window in ''|'#'*) continue ;; esac
    [ "$window" = any ] || [ "$window" = "$2" ] || continue
    [[ $3 =~ $pattern ]] || continue
    case $4 in
      EPERM) echo "$eperm" ;;
      EACCES) echo "$eacces" ;;
      *) echo "$transient" ;;
    esac
    return
  done <<< "$1"
  echo "no rule"
}

sweep_fixtures

# The checks every run shares beside the quiet end: the state against the
# expected one (a list of states allowed) and the attributes wherever the
# file holds a whole content.
check_run() {  # what expected-state...
  local what=$1
  shift
  [[ " $* " == *" $got "* ]] || fail "$what" "left $got, not $*"
  case $got in
    old|new|in_place)
      [ "$(attributes)" = "$before" ] || fail "$what" "attributes $(attributes | tr '\n' ' ') after $(tr '\n' ' ' <<< "$before")" ;;
  esac
}

# Every table for one fixture, in its own directory; the fixtures run side by
# side. Ends with the number of its failures.
test_fixture() {  # fixture
  fixture=$1 failures=0
  enter_fixture "$fixture"
  # The owner and group a new file of the running user gets.
  creator="$uid, $gid"
  [ "$fixture" = unprivileged ] && creator="$(id -u nobody), $(id -g nobody)"
  rules=${replacing_rules//CREATOR/$creator}
  [ "$fixture" = linked ] && rules=$in_place_rules

  sweep_points "$fixture" || { echo "$failures"; return; }
  if [ "$(attributes)" != "$before" ]; then
    fail "$fixture" "a plain run did not keep the file's attributes"; echo "$failures"; return
  fi
  # Durable once the program returns: the rename is followed by a sync of the
  # directory it was made in.
  if [ "$fixture" != linked ] && ! awk '
      /^renameat/ { split($0, field, /[(,]/); directory = field[2]; renamed = 1; next }
      renamed && index($0, "fsync(" directory ")") == 1 { synced = 1 }
      END { exit !synced }' "$work/$fixture.trace"; then
    fail "$fixture" "no sync of the directory after the rename"
  fi

  # Every call fails once, with each error; the run ends normally, silently,
  # with status 0, and leaves the state the rules give.
  fault_points=0
  while read -r name occurrence phase line; do
    for error in $transient_errors $right_errors; do
      want=$(expected "$rules" "$phase" "$line" "$error")
      make_fixture "$fixture"
      traced_run "$name$fixture_calls" "${fixture_options[@]}" -e inject="$name:error=$error:when=$occurrence"
      what="$fixture: $name #$occurrence fails with $error"
      check_run "$what" "$want"
      check_quiet_end "$what"
      fault_points=$((fault_points + 1))
    done
  done <<< "$points"

  # A failed step before the new content is written, with every write after
  # it failing too (a disk that has filled): the file keeps its old content.
  double_points=0
  while read -r name occurrence phase line; do
    [ "$phase" = before ] || continue
    for error in ENOSPC EIO; do
      make_fixture "$fixture"
      traced_run "$name,write$fixture_calls" "${fixture_options[@]}" \
        -e inject="$name:error=$error:when=$occurrence" -e inject=write:error=ENOSPC
      what="$fixture: $name #$occurrence fails with $error, and every write"
      check_run "$what" old
      check_quiet_end "$what"
      double_points=$((double_points + 1))
    done
  done <<< "$points"

  # A kill at each call. A replaced file is old up to the rename and new
  # after it, and a temporary file may stay behind only where it has a name
  # but has not been renamed yet: with an unnamed new file, only at the calls
  # from its link on (the check that the new name is the new file, the
  # rename, and where the new file and the old trade names, the removal of
  # the old one). A file written in place keeps its old content until its
  # write.
  kill_points=0; left_points=0; linked=0
  while read -r name occurrence phase line; do
    make_fixture "$fixture"
    traced_run "$name$fixture_calls" "${fixture_options[@]}" -e inject="$name:signal=KILL:when=$occurrence"
    what="$fixture: killed at $name #$occurrence"
    if [ "$fixture" = linked ]; then
      case $phase:$name in before:*) want=old ;; written:write) want=old ;; *) want=in_place ;; esac
    else
      case $phase in renamed) want=new ;; *) want=old ;; esac
    fi
    check_run "$what" "$want"
    [ "$status" -eq 137 ] || fail "$what" "status $status, not the kill's"
    if [ -n "$left" ]; then
      [[ $left =~ ^\.rewrite-[A-Za-z0-9]{6}$ ]] || fail "$what" "left $left"
      if [ "$fixture" != named ] && [ "$linked" -eq 0 ]; then
        fail "$what" "left $left before the new file was linked"
      fi
      left_points=$((left_points + 1))
    fi
    [ "$name" = linkat ] && linked=1
    kill_points=$((kill_points + 1))
  done <<< "$points"

  # The window itself is bounded: an unnamed new file linked from its
  # descriptor is followed by the exchange, the one look at what came out
  # and its removal, and nothing else; linked through /proc, by the close of
  # /proc and the look at the new name as well.
  case $fixture in named|linked) most_left= ;; *) most_left=3 ;; esac
  if [ -n "$most_left" ] && ! grep -q '^linkat(.*AT_EMPTY_PATH' "$work/$fixture.trace"; then
    most_left=5
  fi
  if [ -n "$most_left" ] && [ "$left_points" -gt "$most_left" ]; then
    fail "$fixture: kills" "$left_points kill points leave a temporary file, more than $most_left"
  fi
  echo "$fixture: $fault_points fault points, $double_points double faults," \
    "$kill_points kill points ($left_points leave a temporary file)"

  if [ "$fixture" = plain ]; then
    # A fault ends the process after one line on stderr with the signal's
    # number and the faulting address in hexadecimal; the file is untouched.
    make_fixture "$fixture"
    traced_run read -e inject=read:signal=SEGV:when=1
    if ! grep -qx 'rewrite: fault: signal 0xb at address 0x[0-9a-f]*' "$out" || [ "$(wc -l < "$out")" -ne 1 ]; then
      fail "fault at the read" "the diagnostic is not one line with hexadecimal figures: $(cat "$out")"
    fi
    holds data.txt "$old" || fail "fault at the read" "the file changed"
  fi
  echo "$failures"
}

# shellcheck disable=SC2086  # the fixtures' names are words
run_fixtures_side_by_side "$work" $fixtures
echo "fault injection: $failures failures$fixtures_note"
[ "$failures" -eq 0 ]
