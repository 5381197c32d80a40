# shellcheck shell=bash
# What the scripts that fail, kill and limit the built program share: the
# program's path, the fixtures, the run and the reading of what it left
# behind, the check of a quiet end, and the points a sweep aims at: the
# system calls of a normal run. Sourced, not run, beside e2e_fixtures.sh (the
# contents, fail, holds). A script sets $out, the file that takes a run's
# output (outside any file system it fills).

. "$(dirname "${BASH_SOURCE[0]}")/e2e_fixtures.sh"

# The program's absolute path, taken before any script changes directory.
resolve_program() {  # path
  if ! program=$(realpath -e -- "$1" 2>/dev/null) || [ ! -x "$program" ]; then
    echo "FAIL: no program at $1"; exit 1
  fi
}

require_strace() {
  if ! command -v strace >/dev/null; then
    echo "SKIPPED: strace is not installed"; exit 77
  fi
  if ! strace -o /dev/null true 2>/dev/null; then
    echo "SKIPPED: ptrace is not permitted here"; exit 77
  fi
}

# The start of a sweep under strace: the program's path, strace, and a work
# directory of its own (removed at the end) holding a copy of the program
# that another user can reach, for the runs as that user.
start_sweep() {  # name program
  resolve_program "$2"
  require_strace
  work=$(mktemp -d "/tmp/rw-$1-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"
  cp "$program" "$work/rewrite"
  program=$work/rewrite
}

# A fixture's own directory in the work directory, entered, with $out beside
# it, and what the fixture adds to every run under strace: its options
# ($fixture_options) and the calls they inject into ($fixture_calls), which
# are traced too (strace injects only into traced calls). "unprivileged"
# runs as nobody, in a directory of nobody's; "named" is the plain file
# where /proc seems missing (named_options).
enter_fixture() {  # fixture
  out=$work/$1.out
  mkdir "$work/$1" && cd "$work/$1" || exit 1
  fixture_options=() fixture_calls=
  case $1 in
    unprivileged) chown nobody:nogroup . && fixture_options=(-u nobody) ;;
    named) fixture_options=("${named_options[@]}") fixture_calls=$named_calls ;;
  esac
}

# The fixtures every sweep goes over (make_fixture), as $fixtures, each in
# its own directory: "plain", "linked", "named" (the plain file where /proc
# seems missing, so the new file has a name from its creation on),
# "attributed" (for root in the group nogroup, other than a new file's, so
# giving it is a step of its own; for anyone else in their own group, the
# only one where a set-group-ID bit is theirs to keep) and "unprivileged"
# (run as nobody; root only). $fixtures_note says which could not be made
# here, and why.
sweep_fixtures() {
  fixtures="plain linked named" fixtures_note=
  if ! { touch "$work/probe" && setfattr -n user.x -v 1 "$work/probe" && getfattr "$work/probe"; } >/dev/null 2>&1; then
    fixtures_note=" (no attributed fixtures: setfattr and getfattr, package attr, or user attributes in $work are missing)"
  elif $as_root; then
    attributed_group=nogroup
    fixtures="$fixtures attributed unprivileged"
  else
    attributed_group=$(id -g)
    fixtures="$fixtures attributed"
    fixtures_note=" (the unprivileged fixture needs root and the user nobody)"
  fi
}

# The points every sweep of the fixture aims at, as $points: the calls of a
# plain traced run of the fresh fixture (trace_points; its trace kept in
# $work/FIXTURE.trace), without those the fixture's own options inject into.
# That run must have rewritten the file; where it did not, or no call is
# found, says so as a failure and returns false.
sweep_points() {  # fixture
  make_fixture "$1"
  run strace -o "$work/$1.trace" -qq "${fixture_options[@]}" --
  if ! holds data.txt "$new"; then
    fail "$1" "a plain run did not rewrite the file (it left $got)"; return 1
  fi
  points=$(trace_points "$work/$1.trace" data.txt)
  [ "$1" != named ] || points=$(grep -Ev "$named_own_points" <<< "$points")
  [ -n "$points" ] || { fail "$1" "no system calls found after the open"; return 1; }
}

# Runs `test_fixture FIXTURE` for each fixture side by side, each in the
# background with its own log, then shows the logs and adds up the failures
# that each one's last line counts (a log without that count is a failure).
run_fixtures_side_by_side() {  # work_directory fixture...
  local work=$1 fixture
  shift
  for fixture in "$@"; do
    test_fixture "$fixture" > "$work/$fixture.log" 2>&1 &
  done
  wait
  failures=0
  for fixture in "$@"; do
    sed '$d' "$work/$fixture.log"
    failures=$((failures + $(tail -n 1 "$work/$fixture.log" | grep -x '[0-9]*' || echo 1)))
  done
}

# A fresh data.txt holding $old in the current directory, as the fixture
# has it. "plain": a bare file. "linked": one with a second link, other,
# which is written in place. "attributed": one with a user extended
# attribute and the set-group-ID bit with group execution (which a write by
# a user without the right to keep it clears), in the group
# $attributed_group, or the caller's own where that is unset.
# "unprivileged": the attributed file of the user nobody. Any other fixture
# is a bare file too, the difference being in how the program runs. Fails
# where the attribute cannot be set.
make_fixture() {  # fixture
  rm -f data.txt other .rewrite-*
  printf '%s' "$old" > data.txt
  case $1 in
    linked) ln data.txt other ;;
    attributed|unprivileged)
      setfattr -n user.x -v kept data.txt || return
      if [ "$1" = unprivileged ]; then
        chown nobody:nogroup data.txt
      else
        chgrp "${attributed_group:-$(id -g)}" data.txt
      fi
      chmod 2754 data.txt ;;
  esac
}

attributes() {  # of data.txt: mode, owner, group, links, every extended attribute
  stat -c '%a %u %g %h' data.txt
  getfattr -d -m - --absolute-names data.txt 2>/dev/null
}

# Runs the program on data.txt in the current directory behind the given
# command words (a tracer, a limit, another user), and reads what it did and
# left: $status, $output, $got (as outcome tells, against the file as it
# was, and with a note when the second link is another file now), $left
# (whatever is beside data.txt and other); and where the script sets
# $checks_attributes, $before, the file's attributes as they were.
run() {  # command-word...
  local inode
  inode=$(stat -c %i data.txt)
  [ -z "${checks_attributes:-}" ] || before=$(attributes)
  { "$@" "$program" data.txt > "$out" 2>&1; status=$?; } 2>/dev/null
  output=
  IFS= read -r -d '' -n 200 output < "$out"
  got=$(outcome "$inode")
  if [ -e other ] && [ "$(stat -c %i other)" != "$(stat -c %i data.txt 2>/dev/null)" ]; then
    got="$got, the second link another file"
  fi
  left=$(strays data.txt other)
}

# The run under strace, which traces the given calls (and injects only into
# traced ones) with the given options.
traced_run() {  # calls strace-option...
  local calls=$1
  shift
  run strace -o /dev/null -qq -e trace="$calls" "$@" --
}

# A run that ended as the program always does: status 0, no output, nothing
# left beside the file (uses status, output and left as `run` sets them).
check_quiet_end() {  # what
  [ "$status" -eq 0 ] || fail "$1" "status $status"
  [ -z "$output" ] || fail "$1" "output: $output"
  [ -z "$left" ] || fail "$1" "left $left"
}

# The strace options under which the new file has a name from its creation
# on: the process seems unable to link a descriptor by itself (its
# capabilities cannot be read) and /proc seems not to be the real one (its
# file system cannot be told). The calls they inject into are traced too
# (strace injects only into traced calls), and are the fixture's own, not
# points to fail.
named_options=(-e inject=capget,fstatfs:error=ENOSYS)
named_calls=,capget,fstatfs
named_own_points='^(capget|fstatfs) '

# What the last run left in data.txt, against the inode it had before: "old"
# (untouched), "new" (replaced by another file), "in_place" (the new content
# in the same file), "empty", "missing", or "other" (anything else, shown).
outcome() {  # inode
  local inode
  inode=$(stat -c %i data.txt 2>/dev/null) || { echo missing; return; }
  if holds data.txt "$old"; then
    if [ "$inode" = "$1" ]; then echo old; else echo old_on_a_new_file; fi
  elif holds data.txt "$new"; then
    if [ "$inode" = "$1" ]; then echo in_place; else echo new; fi
  elif [ ! -s data.txt ]; then
    echo empty
  else
    echo "other: $(od -An -c data.txt | tr -s ' \n' ' ')"
  fi
}

# Whatever is in the current directory besides the given names.
strays() {  # name...
  local entry kept name others=()
  for entry in .* *; do
    [ "$entry" = . ] || [ "$entry" = .. ] || [ -e "$entry" ] || [ -L "$entry" ] || continue
    kept=0
    for name in . .. "$@"; do [ "$entry" = "$name" ] && kept=1; done
    [ "$kept" -eq 1 ] || others+=("$entry")
  done
  echo "${others[*]}"
}

# The system calls of a traced run from the first open of FILE on (the look
# at its entry as the name is walked), one a line as "name occurrence phase
# line": the occurrence counts that name's calls over the whole run, which is
# what strace's "when=" counts. The phase is told by the two landmarks of
# every rewrite, whatever the calls around them: "before" up to the first
# write of the new content (into the new file, or into the original where it
# is written in place), "written" from that write to the rename, "renamed"
# after the rename. In the line a call's first argument, when it is the
# descriptor of the file opened for writing, of its directory, of the new
# file or of /proc, reads "original", "directory", "new" or "proc": the
# numbers depend on what the program inherited. Calls that cannot fail (the
# process's own ids) and the exit are left out.
trace_points() {  # trace file
  awk -v file="$2" '
    function result(line) { sub(/.*\) += /, "", line); return line + 0 }
    { name = $1; sub(/\(.*/, "", name); if (name == "" || name ~ /^\+\+\+/) next
      count[name]++
      named = index($0, "\"" file "\"") || index($0, "/" file "\"")
      if (!started && name == "openat" && named) { started = 1; phase = "before" }
      if (!started || name == "exit_group" || name ~ /^get(e?[ug]id|pid|tid)$/) next
      line = $0
      if (match(line, /^[a-z0-9_]+\([0-9]+[,)]/)) {
        fd = substr(line, RSTART + length(name) + 1, RLENGTH - length(name) - 2)
        if (fd in role) line = name "(" role[fd] substr(line, RSTART + RLENGTH - 1)
      }
      if (phase == "before" && line ~ /^(write|pwrite64|writev|pwritev2?)\((new|original),/) phase = "written"
      print name, count[name], phase, line
      if (name == "openat" && named && $0 ~ /O_WRONLY/) role[result($0)] = "original"
      if (name == "openat" && $0 ~ /O_DIRECTORY/) role[result($0)] = "directory"
      if (name == "openat" && $0 ~ /O_TMPFILE|O_EXCL/) role[result($0)] = "new"
      if (name == "openat" && index($0, "\"/proc\"")) role[result($0)] = "proc"
      if (name == "renameat" || name == "renameat2") phase = "renamed" }' "$1"
}
