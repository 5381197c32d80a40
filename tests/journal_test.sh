#!/usr/bin/env bash
# rewrite-tree's journal end to end: a run killed at random moments (the
# whole process group, or one worker) and then finished with --resume
# leaves the tree byte-identical to one uninterrupted run, and none of its
# temporary files; --undo gives the tree back as it was, content, mode,
# owner and extended attributes, and leaves a file changed since alone;
# Ctrl-C opens no file after it; a second run over a tree that one is
# working on is refused and changes nothing; a file a spool moves on the
# moment its rewrite lands is not met again; --skip-quoted knows the
# program's own output of a 266-byte third line; the journal is the user's
# alone and never inside the tree.
set -uo pipefail
. "$(dirname "$(realpath -e "${BASH_SOURCE[0]}")")/e2e_fixtures.sh"
tree=$(realpath -e -- "${1:?usage: journal_test.sh REWRITE_TREE}")
# The test's own mounts go before its folder does.
enter_work_directory mnt small

have_xattr=false
command -v setfattr >/dev/null && have_xattr=true

# make_tree DIR [DIRS FILES]: files quoted before the run, hard links
# across directories, a 300-byte third line, a fourth line, LF ends,
# another user's file, a read-only one, an extended attribute.
make_tree() {
  local root=$1 dirs=${2:-12} files=${3:-150} d i
  mkdir -p "$root"
  for d in $(seq "$dirs"); do
    mkdir "$root/d$d"
    for i in $(seq "$files"); do printf 'HEADER01\r\n42\r\nABCDEFGHIJ%d\r\n' "$i" > "$root/d$d/f$i.txt"; done
  done
  printf '%s' "$new" > "$root/d1/quoted-before.txt"
  printf 'HEADER01\r\n42\r\nABC%0297d\r\n' 7 > "$root/d1/third300.txt"
  printf 'HEADER01\r\n42\r\nABCDEFGHIJ\r\nFOURTH\r\n' > "$root/d2/four.txt"
  printf 'H1\n42\nABCDEFGHIJKLM\n' > "$root/d2/lf.txt"
  printf '%s' "$old" > "$root/d3/hard" && ln "$root/d3/hard" "$root/d4/hard-too"
  printf '%s' "$old" > "$root/d3/readonly" && chmod 444 "$root/d3/readonly"
  printf '%s' "$old" > "$root/d3/nobodys" && chown nobody:nogroup "$root/d3/nobodys" 2>/dev/null
  printf '%s' "$old" > "$root/d3/attr"
  $have_xattr && setfattr -n user.note -v kept "$root/d3/attr"
}

# A listing of what matters of each file: name, mode, owner, links,
# content, and its extended attributes.
describe() {
  (cd "$1" && find . -type f -printf '%p %m %u:%g %n\n' | sort
   find . -type f -print0 | xargs -0 -r sha1sum | sort -k 2
   ! $have_xattr || getfattr -R -d --absolute-names . 2>/dev/null | grep -v '^$' | sort)
}

make_tree original 40 150
cp -a original reference
"$tree" -q --journal reference.journal reference || fail "the uninterrupted run failed"
journal_bytes=$(stat -c %s reference.journal)
describe reference > reference.txt
# Waits until the run is inside its work: its journal holds from a twentieth
# to four fifths of what a whole run's holds (or the run has ended).
wait_inside_run() {
  local pid=$1 mark=$(( journal_bytes / 20 + RANDOM * (journal_bytes * 3 / 4) / 32768 ))
  while kill -0 "$pid" 2>/dev/null; do
    [ "$(stat -c %s j 2>/dev/null || echo 0)" -ge "$mark" ] && return
  done
}

# --- kill, then resume ----------------------------------------------------
echo "== SIGKILL of the group or of one worker, then --resume"
cut_short=0
set -m
for round in $(seq 8); do
  rm -rf run j && cp -a original run
  "$tree" --journal j run 2>/dev/null & pid=$!
  wait_inside_run "$pid"
  if [ $((round % 2)) -eq 0 ]; then
    # One worker, the youngest.
    victim=$(pgrep -P "$pid" | tail -n 1)
    [ -n "$victim" ] && kill -KILL "$victim" 2>/dev/null
    wait "$pid" 2>/dev/null
  else
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  [ -f j ] || { fail "round $round: no journal"; continue; }
  [ "$(stat -c %a j)" = 600 ] || fail "round $round: the journal's mode is $(stat -c %a j)"
  "$tree" -v --resume j > resumed.txt 2>/dev/null; status=$?
  [ "$status" -eq 0 ] || fail "round $round: --resume: status $status"
  grep -q '^rewritten' resumed.txt && cut_short=$((cut_short + 1))
  describe run > run.txt
  cmp -s run.txt reference.txt || fail "round $round: the finished tree differs from one run's: $(diff run.txt reference.txt | head -4)"
  finished=$("$tree" -v --resume j 2>/dev/null | wc -l)
  [ "$finished" -eq 0 ] || fail "round $round: a second resume still found $finished files to do"
  [ "$(find run -name '.rewrite-*' | wc -l)" -eq 0 ] || fail "round $round: temporary files left"
done
set +m
# Most kills land inside the run, so most resumes have files left to do.
[ "$cut_short" -ge 4 ] || fail "only $cut_short of 8 kills cut the run short: the test did not test"

# --- a power cut's temporary files ------------------------------------------
echo "== --resume removes the run's own temporary files, and nothing else"
rm -rf run j && cp -a original run
"$tree" -q --journal j run
# What a stop between the exchange and the removal leaves: the old file
# under a temporary name. A file of that form the run never had stays.
cp -a original/d5/f1.txt run/d5/.rewrite-Ab12Cd
ln run/d6/f1.txt run/d6/.rewrite-Zz99Yy
printf '%s' "$old" > run/d7/.rewrite-Qq11Ww
"$tree" -q --resume j
[ -e run/d6/.rewrite-Zz99Yy ] && fail "a temporary name holding the run's new file was left"
[ -e run/d7/.rewrite-Qq11Ww ] || fail "a file of the form that the run never had was removed"

# --- a write in place cut short -----------------------------------------------
echo "== --resume finishes a write in place that a power cut cut short"
for cut in 0 5 20; do
  rm -rf run j && cp -a original run
  "$tree" -q --journal j run
  cp run/d3/hard expected-hard
  # As a power cut in the write leaves it: the start of the new bytes over
  # the old (or, emptied first, nothing).
  if [ "$cut" -eq 0 ]; then : > run/d3/hard; else
    # Written in place, the file keeps its number.
    { head -c "$cut" expected-hard; tail -c +$((cut + 1)) original/d3/hard; } > torn
    cat torn > run/d3/hard
  fi
  "$tree" -v --resume j > resumed.txt 2>/dev/null
  cmp -s run/d3/hard expected-hard || fail "cut at $cut: the write in place was not finished: $(od -c run/d3/hard | head -2)"
  [ "$(stat -c %h run/d3/hard)" -eq 2 ] || fail "cut at $cut: the hard links were parted"
  grep -qxF "rewritten"$'\t'"-"$'\t'"run/d3/hard" resumed.txt || grep -qxF "rewritten"$'\t'"-"$'\t'"run/d4/hard-too" resumed.txt \
    || fail "cut at $cut: the finished file was not reported: $(cat resumed.txt)"
done

# --- undo -------------------------------------------------------------------
echo "== --undo"
rm -rf run j && cp -a original run
describe original > original.txt
"$tree" -q --journal j run
printf '%s' "$new" > run/d9/f3.txt.changed && mv run/d9/f3.txt.changed run/d9/f3.txt
"$tree" -v --undo j > undo.txt 2> undo-err.txt; status=$?
[ "$status" -eq 1 ] || fail "undo with a file changed since: status $status, not 1"
grep -qxF "left-alone"$'\t'"changed"$'\t'"run/d9/f3.txt" undo.txt || fail "the changed file was not reported: $(grep f3.txt undo.txt)"
cp original/d9/f3.txt expected-f3 && "$tree" -q expected-f3
cmp -s run/d9/f3.txt <(printf '%s' "$new") || fail "the file changed since the run was touched by the undo"
cp -p original/d9/f3.txt run/d9/f3.txt
describe run > run.txt
cmp -s run.txt original.txt || fail "the undone tree differs from the original: $(diff run.txt original.txt | head -4)"
# Run again, it finds every file undone already, and the changed one still
# not the run's.
"$tree" -v --undo j > undo.txt; status=$?
[ "$status" -eq 1 ] && [ "$(wc -l < undo.txt)" -eq 1 ] || fail "a second undo: status $status, $(cat undo.txt)"
describe run > run.txt
cmp -s run.txt original.txt || fail "a second undo changed the tree"
"$tree" -q --resume j 2>/dev/null && fail "a run that was undone was finished again"

# --- Ctrl-C opens no file after it -----------------------------------------
echo "== SIGINT at the start of a wide run"
for jobs in 4096 ""; do
  rm -rf run j && mkdir run && make_tree run 40 200 >/dev/null 2>&1
  set -m
  "$tree" -v ${jobs:+-j "$jobs"} --journal j run > lines.txt 2> err.txt & pid=$!
  set +m
  # At the start: as soon as the run is recorded, with nearly every file
  # still to come.
  for _ in $(seq 2000); do [ -s j ] && break; sleep 0.001; done
  kill -INT "$pid"
  wait "$pid"
  reported=$(grep -c '^rewritten' lines.txt)
  actual=$(grep -rl 'ABC"' run | grep -v quoted-before | wc -l)
  [ "$reported" -eq "$actual" ] || fail "-j ${jobs:-default}: $actual files rewritten, $reported reported, after SIGINT"
  grep -q -- "--resume j" err.txt || fail "-j ${jobs:-default}: the summary does not say how to finish: $(cat err.txt)"
  "$tree" -q --resume j || fail "-j ${jobs:-default}: the resume after SIGINT failed"
  [ "$(grep -rl 'ABC""' run | wc -l)" -eq 1 ] || fail "-j ${jobs:-default}: files quoted twice after the resume"
done

# --- one run at a time --------------------------------------------------------
echo "== two runs over one tree"
# A first run slow enough to be under way: one file at a time over many.
rm -rf wide && mkdir -p wide/d3
for i in $(seq 4000); do printf '%s' "$old" > "wide/d3/w$i"; done
for pair in "run run" "run run/d3" "run/d3 run"; do
  set -- $pair
  rm -rf run && cp -a wide run
  "$tree" -q -j 1 "$1" 2>/dev/null & first=$!
  sleep 0.05
  "$tree" -q "$2" 2> second.txt; status=$?
  wait "$first"
  if [ "$status" -eq 1 ]; then
    grep -q "is working on this tree; nothing was changed" second.txt || fail "$pair: the refusal does not name the other run: $(cat second.txt)"
  elif [ "$status" -ne 0 ]; then
    fail "$pair: the second run's status $status"
  fi
  [ "$(grep -rl 'ABC""' run | wc -l)" -eq 0 ] || fail "$pair: files quoted twice by two runs at once"
done
# A run that died holds nothing.
rm -rf run && cp -a original run
set -m
"$tree" -q -j 1 run & pid=$!
set +m
sleep 0.05
kill -KILL -- "-$pid"; wait "$pid" 2>/dev/null
"$tree" -q run 2> after.txt || fail "a run after a killed one was refused: $(cat after.txt)"

# --- the spool ----------------------------------------------------------------
echo "== a spool that moves each file on the moment it is rewritten"
for round in 1 2 3; do
  rm -rf spool && mkdir -p spool/incoming spool/done
  for i in $(seq 400); do printf 'HEADER01\r\n42\r\nABCDEFGHIJ%d\r\n' "$i" > "spool/incoming/m$i"; done
  ( end=$((SECONDS + 20))
    while [ "$SECONDS" -lt "$end" ]; do
      for f in spool/incoming/m*; do
        [ -e "$f" ] && grep -q 'ABC"' "$f" 2>/dev/null && mv "$f" spool/done/ 2>/dev/null
      done
      [ -z "$(ls spool/incoming)" ] && break
    done ) & mover=$!
  "$tree" -q -j 1 spool
  kill "$mover" 2>/dev/null; wait "$mover" 2>/dev/null
  twice=$(grep -rl 'ABC""' spool | wc -l)
  [ "$twice" -eq 0 ] || fail "round $round: $twice files quoted twice"
done

# --- --skip-quoted and a 266-byte third line ----------------------------------
echo "== --skip-quoted knows its own output of a 266-byte third line"
for length in 265 266 267; do
  printf 'HEADER01\r\n42\r\nABC%0*d\r\n' $((length - 3)) 5 > long.txt
  "$tree" -q long.txt && cp long.txt once.txt
  "$tree" -q --skip-quoted long.txt
  cmp -s long.txt once.txt || fail "a $length-byte third line was quoted again under --skip-quoted"
done
printf 'HEADER01\r\n42\r\nABC"DEFGHIJ\r\n' > short-quote.txt
"$tree" -v --skip-quoted short-quote.txt | grep -q '^rewritten' || fail "a third line with one quote was taken as quoted"

# --- where the journal may be ----------------------------------------------------
echo "== the journal is never inside the tree, nor through a link"
rm -rf run && cp -a original run
"$tree" -q --journal run/j run 2>/dev/null; status=$?
[ "$status" -eq 2 ] && [ ! -e run/j ] || fail "a journal inside the tree was taken (status $status)"
ln -s elsewhere linked-journal
"$tree" -q --journal linked-journal run 2>/dev/null && fail "a journal was made through a link"
[ -e elsewhere ] && fail "a link's target was made as the journal"
if [ "$(id -u)" -eq 0 ]; then
  # Another user's link on the way: root is not sent by it.
  mkdir -p open-dir aimed && chmod 1777 open-dir
  ln -s "$work/aimed" open-dir/steer && chown -h nobody open-dir/steer
  "$tree" -q --journal open-dir/steer/j run 2>/dev/null && fail "a journal was made through another user's link"
  [ -e aimed/j ] && fail "another user's link led the journal elsewhere"
fi
touch existing
"$tree" -q --journal existing run 2>/dev/null && fail "an existing file was taken as a new journal"
[ -s existing ] && fail "an existing file was written"

# --- from another directory ----------------------------------------------------
echo "== --resume and --undo from another directory, the journal named relative to it"
rm -rf away && mkdir -p away/in && cp -a original/d1 away/in/t
(cd away/in && "$tree" -q --journal ../j t) || fail "a run with a relative journal failed"
"$tree" -q --resume away/j || fail "a resume from another directory failed"
"$tree" -q --undo away/j || fail "an undo from another directory failed"
diff -r original/d1 away/in/t >/dev/null || fail "the undo from another directory did not give the tree back"

# --- a journal that cannot be written ----------------------------------------
if [ "$(id -u)" -eq 0 ]; then
  echo "== a journal on a full file system stops the run, every file old or new"
  mkdir -p small && mount -t tmpfs -o size=64k tmpfs small
  rm -rf run && cp -a original run
  "$tree" -q --journal small/j run 2> full.txt; status=$?
  [ "$status" -eq 1 ] || fail "a run whose journal filled: status $status"
  grep -q "the journal could not be written" full.txt || fail "a full journal was not told: $(cat full.txt)"
  # What the journal kept is what the run did: finished from a copy of it
  # with room to spare, the tree is one run's.
  cp small/j roomy.journal && umount small
  "$tree" -q --resume roomy.journal || fail "the resume from the full journal's copy failed"
  describe run > run.txt
  cmp -s run.txt reference.txt || fail "after a full journal and a resume, the tree differs from one run's"
fi

# --- the file system mounted again, under another device number ---------------
if [ "$(id -u)" -eq 0 ] && command -v mkfs.ext4 >/dev/null && losetup -f >/dev/null 2>&1; then
  echo "== --resume and --undo after the file system is mounted again on another device"
  truncate -s 64M disk.img && mkfs.ext4 -q -F disk.img
  mkdir -p mnt && first=$(losetup -f --show disk.img) && mount "$first" mnt
  cp -a original/d1 original/d2 original/d3 original/d4 mnt/
  (cd mnt && describe . > ../disk-original.txt)
  set -m
  (cd mnt && exec "$tree" -q --journal ../disk.journal d1 d2 d3 d4) & pid=$!
  set +m
  sleep 0.05; kill -KILL -- "-$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  # The killed workers may hold the mount a moment longer.
  for _ in $(seq 100); do umount mnt 2>/dev/null && break; sleep 0.1; done
  losetup -d "$first"
  # Another loop device takes the same image: the volume's number changes.
  truncate -s 1M spare.img && spare=$(losetup -f --show spare.img)
  second=$(losetup -f --show disk.img) && mount "$second" mnt
  "$tree" -q --resume disk.journal || fail "the resume on the file system mounted again failed"
  rm -rf disk-reference && mkdir disk-reference && cp -a original/d1 original/d2 original/d3 original/d4 disk-reference/
  (cd disk-reference && "$tree" -q d1 d2 d3 d4)
  (cd mnt && describe . | grep -v lost+found) > disk-resumed.txt
  (cd disk-reference && describe .) > disk-reference.txt
  cmp -s disk-resumed.txt disk-reference.txt || fail "the resume on the file system mounted again is not one run's tree: $(diff disk-resumed.txt disk-reference.txt | head -4)"
  umount mnt && losetup -d "$second"
  third=$(losetup -f --show disk.img) && mount "$third" mnt
  "$tree" -q --undo disk.journal || fail "the undo on the file system mounted again failed"
  (cd mnt && describe . > ../disk-undone.txt)
  grep -v lost+found disk-undone.txt > disk-undone-files.txt
  grep -v lost+found disk-original.txt > disk-original-files.txt
  cmp -s disk-undone-files.txt disk-original-files.txt || fail "the undo on the file system mounted again did not give it back: $(diff disk-undone-files.txt disk-original-files.txt | head -3)"
  umount mnt; losetup -d "$third"; losetup -d "$spare"
fi

echo "journal test: $failures failures"
[ "$failures" -eq 0 ]
