#!/usr/bin/env bash
# rewrite-tree end to end, over a tree this script makes: hard links and
# symbolic links, read-only files, another user's files, short files and
# decoys, a name with a trailing blank, a path longer than 4096 bytes. Each
# distinct file must come out byte for byte as `rewrite` leaves a copy of it,
# rewritten once however many names lead to it; the dry run changes nothing;
# the exit statuses and the -v lines are as documented; a SIGKILL at random
# moments leaves every file old or new; Ctrl-C (SIGINT) ends with a summary.
# With several workers (the default on a machine of several processors):
# a file reached by many names and paths is still rewritten once, the -v
# records come whole, a worker killed fails the run, and an interrupt gives
# one summary.
set -uo pipefail
. "$(dirname "$(realpath -e "${BASH_SOURCE[0]}")")/e2e_fixtures.sh"
rewrite=$(realpath -e -- "${1:?usage: tree_test.sh REWRITE REWRITE_TREE}")
tree=$(realpath -e -- "${2:?usage: tree_test.sh REWRITE REWRITE_TREE}")
enter_work_directory
# has_record FILE RECORD: one of the file's NUL-ended records is RECORD.
has_record() {
  local record
  while IFS= read -r -d '' record; do [ "$record" = "$2" ] && return 0; done < "$1"
  return 1
}


# make_tree DIR: the generated tree. Outside it, `outside.txt`, which a
# link inside points at and which a walk must not reach.
make_tree() {
  local root=$1 i deep
  mkdir -p "$root/a/b" "$root/c"
  for i in 1 2 3 4 5 6; do printf '%s' "$old" > "$root/a/plain$i.txt"; done
  format_cases "$root"
  printf 'HEADER01\r\n42\r\nABCDEFGHIJ\r\nFOURTH\r\n' > "$root/a/b/four.txt"
  printf 'HEADER01\r\n42\r\nABCDEF\r\n' > "$root/a/decoy-six.txt"
  : > "$root/a/empty.txt"
  printf '%s' "$new" > "$root/a/quoted.txt"
  printf '%s' "$old" > "$root/c/blank "
  printf '%s' "$old" > "$root/c/"$'line\nend'
  printf '%s' "$old" > "$root/c/hard1"
  ln "$root/c/hard1" "$root/c/hard2"
  ln "$root/c/hard1" "$root/a/hard3"
  printf '%s' "$old" > "$root/c/readonly" && chmod 444 "$root/c/readonly"
  ln -s hard1 "$root/c/link-to-hard1"
  ln -s ../../outside.txt "$root/c/link-outside"
  ln -s ../a "$root/c/link-to-dir"
  mkfifo "$root/c/fifo"
  if $as_root; then
    printf '%s' "$old" > "$root/c/nobodys" && chown nobody:nogroup "$root/c/nobodys"
    mkdir "$root/n" && chown nobody:nogroup "$root/n"
    printf '%s' "$old" > "$root/n/own" && chown nobody:nogroup "$root/n/own"
  fi
  make_deep "$root"
}

# A path longer than 4096 bytes: 45 levels of 100-byte names.
make_deep() {  # root
  mkdir "$1/deep" && (in_deep "$1" mkdir && printf '%s' "$old" > deep.txt)
}

# in_deep ROOT [mkdir]: goes down the deep path one level at a time, as
# no tool takes a name that long (making each level with mkdir).
deep_levels=45
in_deep() {
  cd "$1/deep" || exit 1
  local i d
  for i in $(seq "$deep_levels"); do
    d=$(printf 'd%099d' "$i")
    [ "${2:-}" != mkdir ] || mkdir "$d" || exit 1
    cd "$d" || exit 1
  done
}

# copy_tree FROM TO: a copy with its hard links, owners and modes; the deep
# path, which tar cannot make, is made anew (it holds one old file).
copy_tree() {
  rm -rf "$2"
  mkdir "$2" && (cd "$1" && tar --exclude=./deep -cf - .) | (cd "$2" && tar -xpf -)
  [ ! -d "$1/deep" ] || make_deep "$2"
}

# expected_of FILE OUT: what `rewrite` makes of a copy of FILE's bytes,
# under a plain name that its name rules keep.
expected_of() {
  cp -- "$1" "$work/probe.txt" && "$rewrite" "$work/probe.txt" && cp "$work/probe.txt" "$2"
}

# check_tree RESULT ORIGINAL: each distinct file of RESULT holds what
# `rewrite` makes of the same file in ORIGINAL (found by its place in the
# tree, through a path relative to each root, so depth does not matter).
check_tree() {
  local result=$1 original=$2 path
  while IFS= read -r -d '' path; do
    expected_of "$original/$path" "$work/expected" || { fail "no expected content for $path"; continue; }
    cmp -s "$work/expected" "$result/$path" || fail "$path differs from rewrite's result"
  done < <(cd "$result" && find . -path ./deep -prune -o -type f -print0)
  expected_of <(in_deep "$original" && cat deep.txt) "$work/expected"
  [ "$(in_deep "$result" && cat deep.txt)" = "$(cat "$work/expected")" ] \
    || fail "the deep file differs from rewrite's result"
}

# --- byte-identical to rewrite, each file once --------------------------
echo "== results, as root, against rewrite on each file"
printf '%s' "$old" > outside.txt
make_tree original
copy_tree original run
"$tree" -v run > lines.txt 2> summary.txt
status=$?
check_tree run original
holds outside.txt "$old" || fail "a link found while walking was followed out of the tree"
[ "$status" -eq 0 ] || fail "status $status over a tree with nothing failed"
grep -Eq '^rewrite-tree: [0-9]+ rewritten, [0-9]+ not of the format(; [0-9]+ needs? a look: [^;]*)?; [0-9.]+ s, [0-9]+ files/s$' summary.txt \
  && ! grep -q 'failed' summary.txt \
  || fail "summary: $(cat summary.txt)"
[ -p run/c/fifo ] || fail "the fifo was touched"
[ "$(find run -name '.rewrite-*' | wc -l)" -eq 0 ] || fail "temporary files left behind"
if $as_root; then
  [ "$(stat -c %U:%G run/c/nobodys)" = nobody:nogroup ] || fail "another user's file lost its owner"
  [ "$(stat -c %a run/c/readonly)" = 444 ] || fail "the read-only file lost its mode"
fi
[ "$(stat -c %h run/c/hard1)" -eq 3 ] || fail "the hard links were separated"

# --- the -v lines ---------------------------------------------------------
echo "== the -v lines"
# Three fields, known words; one line per distinct file (the name with a
# line end splits its line, so it is left out here and checked with -0).
awk -F'\t' 'NF != 3 && !/^end/ { print "bad line: " $0; bad = 1 } END { exit bad }' lines.txt \
  || fail "a -v line has not three fields"
grep -v '^end' lines.txt | cut -f1,2 | sort -u > words.txt
while IFS=$'\t' read -r outcome reason; do
  case "$outcome/$reason" in
    rewritten/-|not-of-format/short) ;;
    *) fail "unexpected outcome in a clean run: $outcome $reason" ;;
  esac
done < words.txt
grep -qxF $'rewritten\t-\trun/deep/'"$(for i in $(seq "$deep_levels"); do printf 'd%099d/' "$i"; done)deep.txt" lines.txt \
  || fail "no line for the deep file"
[ "$(grep -c $'\trun/[ac]/hard[123]$' lines.txt)" -eq 1 ] || fail "the hard links got more than one line"
copy_tree original run
"$tree" -v0 run > nul-lines.txt 2>/dev/null
distinct=$(cd original && find . -type f -links 1 -printf . | wc -c)
linked=$(cd original && find . -type f -links +1 -printf '%i\n' | sort -u | wc -l)
records=$(tr -cd '\0' < nul-lines.txt | wc -c)
[ "$records" -eq $((distinct + linked)) ] || fail "-0: $records records for $((distinct + linked)) files"
has_record nul-lines.txt $'rewritten\t-\trun/c/line\nend' || fail "-0: no record for the name with a line end"
has_record nul-lines.txt $'rewritten\t-\trun/c/blank ' || fail "-0: no record for the name with a trailing blank"

# --- dry run --------------------------------------------------------------
echo "== dry run"
copy_tree original run
(cd run && find . -path ./deep -prune -o -type f -exec stat -c '%n %s %Y %i' {} + | sort; in_deep . && stat -c '%n %s %Y %i' deep.txt) > before.txt
"$tree" -n -v run > dry.txt 2> dry-summary.txt
(cd run && find . -path ./deep -prune -o -type f -exec stat -c '%n %s %Y %i' {} + | sort; in_deep . && stat -c '%n %s %Y %i' deep.txt) > after.txt
cmp -s before.txt after.txt || fail "the dry run changed files"
(cd run && find . -path ./deep -prune -o -type f -exec md5sum {} + | sort) > after-sums.txt
(cd original && find . -path ./deep -prune -o -type f -exec md5sum {} + | sort) > before-sums.txt
cmp -s before-sums.txt after-sums.txt || fail "the dry run changed content"
grep -q $'^would-rewrite\t-\t' dry.txt || fail "no would-rewrite line in the dry run"
grep -q ' to rewrite, ' dry-summary.txt || fail "dry-run summary: $(cat dry-summary.txt)"

# --- options --------------------------------------------------------------
echo "== --whole-only, --skip-quoted, --name"
copy_tree original run
"$tree" -v --whole-only run/a > whole.txt 2>/dev/null
for name in b/four.txt b/longthird.txt b/noend.txt b/zero.txt; do
  grep -qxF $'left-alone\tnot-whole\trun/a/'"$name" whole.txt || fail "--whole-only rewrote $name"
  cmp -s "original/a/$name" "run/a/$name" || fail "--whole-only changed $name"
done
grep -qxF $'rewritten\t-\trun/a/b/lf.txt' whole.txt || fail "--whole-only left a whole file alone"
copy_tree original run
"$tree" -q run/a/plain1.txt
"$tree" -v --skip-quoted run/a > quoted.txt 2>/dev/null
grep -qxF $'left-alone\tquoted\trun/a/plain1.txt' quoted.txt || fail "--skip-quoted took plain1.txt again"
grep -qxF $'left-alone\tquoted\trun/a/quoted.txt' quoted.txt || fail "--skip-quoted took quoted.txt"
holds run/a/plain1.txt "$new" || fail "--skip-quoted: plain1.txt was quoted twice"
# The quotes are read off the third line itself, with or without its line end.
mkdir -p ends
printf 'HEADER01\r\n42\r\nABC"DEFGHIJ"' > ends/quoted-no-end.txt
printf 'HEADER01\r\n42\r\nABC"DEFGHIJ" ' > ends/blank-no-end.txt
"$tree" -v --skip-quoted ends > ends.txt 2>/dev/null
grep -qxF $'left-alone\tquoted\tends/quoted-no-end.txt' ends.txt || fail "--skip-quoted took a quoted last line without its line end: $(cat ends.txt)"
grep -qxF $'rewritten\t-\tends/blank-no-end.txt' ends.txt || fail "--skip-quoted passed over a line that ends in a blank: $(cat ends.txt)"
copy_tree original run
"$tree" -v --name 'plain[12].*' --name '*blank*' run > named.txt 2>/dev/null
[ "$(wc -l < named.txt)" -eq 3 ] || fail "--name took $(wc -l < named.txt) files, not 3"

# --- links named on the command line, and exit statuses -----------------
echo "== named links, exit statuses"
copy_tree original run
"$tree" -q run/c/link-to-hard1 run/c/link-to-dir
holds run/c/hard1 "$new" || fail "a named link's target was not rewritten"
[ -L run/c/link-to-hard1 ] || fail "the named link is no longer a link"
holds run/a/plain1.txt "$new" || fail "a named link to a directory was not walked"
"$tree" -q; [ $? -eq 2 ] || fail "no PATH: not status 2"
"$tree" -q --bogus run; [ $? -eq 2 ] || fail "an unknown option: not status 2"
"$tree" -q -j 0 run; [ $? -eq 2 ] || fail "-j 0: not status 2"
"$tree" -v run/missing > missing.txt 2>/dev/null; [ $? -eq 1 ] || fail "a missing PATH: not status 1"
grep -qxF $'failed\terror\trun/missing' missing.txt || fail "a missing PATH: $(cat missing.txt)"
"$tree" -q run/c/fifo; [ $? -eq 1 ] || fail "a named fifo: not status 1"
"$tree" -q run/a/short.txt; [ $? -eq 0 ] || fail "a short file: not status 0"
# -v lines that cannot be written are a failure of the run, said so.
copy_tree original run
"$tree" -v run/a/plain1.txt > /dev/full 2> full.txt; status=$?
[ "$status" -eq 1 ] && grep -q 'could not all be written' full.txt || fail "-v to a full device: status $status, $(cat full.txt)"

if $as_root; then
  echo "== as nobody"
  copy_tree original run
  chmod 755 "$work" run run/c run/n
  as_nobody "$tree" -v run/c run/n > nobody.txt 2>/dev/null
  status=$?
  [ "$status" -eq 1 ] || fail "as nobody over root's files: status $status, not 1"
  grep -qx $'left-alone\tmissing-right\trun/c/hard[12]' nobody.txt || fail "as nobody: root's file not left alone for a right"
  grep -qxF $'rewritten\t-\trun/n/own' nobody.txt || fail "as nobody: nobody's own file not rewritten"
  # Its own file in root's directory, where it may not create one, is
  # written in place.
  inode=$(stat -c %i run/c/nobodys)
  grep -qxF $'rewritten\t-\trun/c/nobodys' nobody.txt && holds run/c/nobodys "$new" \
    && [ "$(stat -c %i run/c/nobodys)" = "$inode" ] || fail "as nobody: its file in root's directory was not written in place"
  cmp -s original/c/hard1 run/c/hard1 || fail "as nobody: root's file changed"
  holds run/n/own "$new" || fail "as nobody: its own file is not new"
  # Its own file that it may read but not write is left alone for a right.
  printf '%s' "$old" > run/n/readonly && chown nobody:nogroup run/n/readonly && chmod 444 run/n/readonly
  as_nobody "$tree" -v run/n/readonly > readonly.txt 2>/dev/null
  grep -qxF $'left-alone\tmissing-right\trun/n/readonly' readonly.txt || fail "as nobody, a file it may not write: $(cat readonly.txt)"

  # Root given the names of nobody's links, to a root file outside the tree
  # and to a root directory on the way: the link rule of `rewrite` holds for
  # named paths too, and nothing they lead to is rewritten.
  echo "== as root, nobody's links named"
  copy_tree original run
  chmod 755 run run/n
  printf '%s' "$old" > rootfile.txt
  as_nobody ln -s "$work/rootfile.txt" run/n/to-file
  as_nobody ln -s "$work" run/n/to-dir
  "$tree" -v run/n/to-file run/n/to-dir run/n/to-dir/rootfile.txt > links.txt 2>/dev/null
  status=$?
  [ "$status" -eq 1 ] || fail "nobody's links named: status $status, not 1"
  holds rootfile.txt "$old" || fail "nobody's link named on the command line led root to rewrite a root file"
  for name in run/n/to-file run/n/to-dir run/n/to-dir/rootfile.txt; do
    grep -qxF "left-alone"$'\t'"missing-right"$'\t'"$name" links.txt || fail "nobody's link $name: $(grep -F "$name" links.txt)"
  done
fi

# --- workers: each file once, whole records --------------------------------
echo "== workers: each file once, whole records"
# One file with a name in each of 40 directories, each directory also
# holding files of one name, and the tree named again and again (a
# directory inside a named one, a file inside it, a link to it): however
# many workers and batches, every file is quoted once. -j 1 is one process
# of one file a batch, where a name met again after its replacement once
# quoted its file a second time.
rm -rf many && mkdir many
printf '%s' "$new" > new.txt
printf '%s' "$old" > many/shared
for d in $(seq 40); do
  mkdir "many/$d"
  ln many/shared "many/$d/link"
  for f in $(seq 5); do printf '%s' "$old" > "many/$d/$f"; done
done
ln -s 7/3 many/link-to-7-3
for jobs in 1 4 64 4096; do
  copy_tree many run
  "$tree" -v -j "$jobs" run run/7 run/7/3 run/link-to-7-3 run/12 run > many.txt 2>/dev/null
  status=$?
  [ "$status" -eq 0 ] || fail "-j $jobs, names met again: status $status"
  bad=$(find run -type f ! -name '.rewrite-*' -exec sh -c 'cmp -s "$1" "$2" || echo "$2"' _ "$work/new.txt" {} \; | head -3)
  [ -z "$bad" ] || fail "-j $jobs: not new once: $bad"
  [ "$(grep -c '/link$\|/shared$' many.txt)" -eq 1 ] || fail "-j $jobs: the hard-linked file got $(grep -c '/link$\|/shared$' many.txt) lines"
  [ "$(wc -l < many.txt)" -eq $((40 * 5 + 1)) ] || fail "-j $jobs: $(wc -l < many.txt) lines for $((40 * 5 + 1)) files"
done
# Long names with line ends and tabs in them, a record each, whole: every
# record is a known outcome and a name that exists, and each name once.
rm -rf run && mkdir run
long=$(printf 'n%0200d' 0)
for d in $(seq 30); do
  mkdir "run/$d$long"
  for f in $(seq 8); do printf '%s' "$old" > "run/$d$long/$f"$'\n\t'"$long"; done
done
"$tree" -v0 -j 64 run > long.txt 2>/dev/null
records=0
declare -A met=()
while IFS= read -r -d '' record; do
  records=$((records + 1))
  path=${record#rewritten$'\t'-$'\t'}
  { [ "$path" != "$record" ] && [ -f "$path" ] && [ -z "${met[$path]:-}" ]; } || { fail "-v0: a broken record: ${record:0:80}"; break; }
  met[$path]=1
done < long.txt
[ "$records" -eq 240 ] || fail "-v0 with long names: $records records for 240 files"

# A worker killed fails the run, with a line that says so and the summary;
# every file is old or new. The parent killed alone: its workers stop soon.
mkdir -p slow
for d in $(seq 60); do
  mkdir -p "slow/$d"
  for f in $(seq 40); do printf '%s' "$old" > "slow/$d/$f"; done
done
copy_tree slow run
"$tree" -j 64 run 2> killed.txt & pid=$!
sleep 0.2
worker=$(pgrep -P "$pid" | head -1)
if [ -n "$worker" ]; then
  kill -KILL "$worker"
  wait "$pid"
  status=$?
  [ "$status" -eq 1 ] || fail "a worker killed: status $status, not 1"
  grep -q '^rewrite-tree: worker [0-9]* ended by signal 9$' killed.txt || fail "a worker killed: $(cat killed.txt)"
  [ "$(grep -c '^rewrite-tree: .*rewritten, ' killed.txt)" -eq 1 ] || fail "a worker killed: not one summary: $(cat killed.txt)"
else
  wait "$pid"
  echo "(one processor: no workers to kill)"
fi
every_old_or_new run "a worker killed" ! -name '.rewrite-*'
copy_tree slow run
"$tree" -q -j 64 run & pid=$!
sleep 0.2
workers=$(pgrep -P "$pid" | tr '\n' ' ')
kill -KILL "$pid"; wait "$pid" 2>/dev/null
for i in $(seq 50); do
  alive=0
  for w in $workers; do kill -0 "$w" 2>/dev/null && alive=1; done
  [ "$alive" -eq 0 ] && break
  sleep 0.1
done
[ "$alive" -eq 0 ] || fail "the parent killed: its workers still run after 5 s"

# --- SIGKILL at random moments --------------------------------------------
echo "== SIGKILL at random moments"
mkdir big
for d in $(seq 10); do
  mkdir "big/$d"
  for f in $(seq 40); do printf '%s' "$old" > "big/$d/$f"; done
done
for round in $(seq 8); do
  copy_tree big run
  # The whole run, its workers too, as its own process group.
  set -m
  "$tree" -q run & pid=$!
  set +m
  sleep "0.0$((RANDOM % 10))$((RANDOM % 10))"
  kill -KILL -- "-$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  every_old_or_new run "round $round" ! -name '.rewrite-*'
done

# --- Ctrl-C --------------------------------------------------------------
echo "== SIGINT"
# A tree that takes seconds, so the signal comes during the run; with job
# control on, the run in the background does not start with SIGINT ignored.
copy_tree big run
for d in $(seq 11 100); do cp -a run/1 "run/$d"; done
set -m
# One file in flight a worker (on 15 processors), so the run takes seconds.
"$tree" -j 15 run 2> interrupted.txt & pid=$!
set +m
sleep 0.3
kill -INT "$pid"
wait "$pid"
status=$?
grep -Eq '^rewrite-tree: interrupted: [0-9]+ rewritten, 0 not of the format; [0-9.]+ s, [0-9]+ files/s$' interrupted.txt \
  || fail "SIGINT: no summary of how far it got: $(cat interrupted.txt)"
# The summary, then how to go on: without a journal, only the inexact way.
[ "$(wc -l < interrupted.txt)" -eq 2 ] && grep -q -- '--skip-quoted' interrupted.txt \
  || fail "SIGINT: not the summary and the way to go on: $(cat interrupted.txt)"
[ "$status" -eq 130 ] || fail "after SIGINT: status $status, not the signal's"
[ "$(find run -name '.rewrite-*' | wc -l)" -eq 0 ] || fail "SIGINT left temporary files"
every_old_or_new run "SIGINT"

# Another program renames each file once it is quoted, while the run is
# under way (to a name that may fall to another worker): every file is
# still quoted once.
echo "== files renamed by another program during the run"
rm -rf run && mkdir -p run/d
for i in $(seq 4000); do printf '%s' "$old" > "run/d/f$i"; done
python3 - run/d 6 > renamed.txt <<'PY' &
import os, sys, time
folder, end = sys.argv[1], time.time() + float(sys.argv[2])
while time.time() < end:
    for name in os.listdir(folder):
        if name.startswith(('.', 'z')):
            continue
        path = os.path.join(folder, name)
        try:
            with open(path, 'rb') as f:
                quoted = b'"' in f.read()
            if quoted:
                os.rename(path, os.path.join(folder, 'z' + name))
        except FileNotFoundError:
            pass
PY
renamer=$!
sleep 0.2
"$tree" -q run
wait "$renamer"
twice=$(grep -l 'ABC""' run/d/* | wc -l)
once=$(grep -lF 'ABC"DEFGHIJ"' run/d/* | wc -l)
[ "$twice" -eq 0 ] && [ "$once" -eq 4000 ] || fail "files renamed during the run: $twice quoted twice, $once once, of 4000"

# An interrupt that comes while the -v lines wait on a full pipe (its reader
# not yet reading) costs none of them: every file rewritten has its line.
echo "== -v lines through a full pipe, SIGTERM"
rm -rf run && mkdir run
for i in $(seq 3000); do printf '%s' "$old" > "run/file$i.txt"; done
( "$tree" -v run 2> /dev/null & echo "$!" > tree.pid; wait "$!" ) |
  { sleep 1.5; kill -TERM "$(cat tree.pid)"; cat > lines.txt; }
rewritten=$(grep -lF 'ABC"' run/* | wc -l)
[ "$(grep -c $'^rewritten\t' lines.txt)" -eq "$rewritten" ] ||
  fail "SIGTERM with the output full: $(wc -l < lines.txt) lines for $rewritten files rewritten"

echo "tree test: $failures failures"
[ "$failures" -eq 0 ]
