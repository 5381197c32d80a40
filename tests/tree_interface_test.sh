#!/usr/bin/env bash
# What rewrite-tree tells a person, end to end: each file that needs a look
# named on standard error with the system's words for its cause, and none of
# it under -q; the summary's harmless counts apart from those that need a
# look, with the time and the rate; the --diff preview, which `patch` applies
# to a copy of the tree to give the run's result byte for byte; the losses a
# dry run's -v tells; selection by --exclude, --exclude-dir, --iname and
# --files-from, each file once however often it is listed; and the progress
# line on a terminal 40 columns wide, one line written over in place.
set -uo pipefail
. "$(dirname "$(realpath -e "${BASH_SOURCE[0]}")")/e2e_fixtures.sh"
tree=$(realpath -e -- "${1:?usage: tree_interface_test.sh REWRITE_TREE}")
enter_work_directory

quoted=$'HEADER01\r\n42\r\nABC"DEFGHIJ"\r\n'

# make_tree DIR: files of every kind the preview marks, a short one, an
# already quoted one, and a directory and files that selection leaves out.
make_tree() {
  mkdir -p "$1/a/b" "$1/skip/deep" "$1/keep"
  printf '%s' "$old" > "$1/a/crlf.txt"
  format_cases "$1"
  printf 'HEADER01\r\n42\r\nABCDEFGHIJ\r\nFOURTH\r\nFIFTH\r\n' > "$1/a/b/four.txt"
  printf '%s' "$quoted" > "$1/a/quoted.txt"
  printf '%s' "$old" > "$1/skip/deep/in-skipped.txt"
  printf '%s' "$old" > "$1/keep/NOTES.TXT"
  printf '%s' "$old" > "$1/keep/backup.bak"
}

# --- problems named ------------------------------------------------------
echo "== problems named on standard error"
make_tree run
"$tree" run/missing > /dev/null 2> missing.txt; status=$?
[ "$status" -eq 1 ] || fail "a missing operand: status $status"
grep -qxF 'rewrite-tree: failed (No such file or directory): run/missing' missing.txt \
  || fail "a missing operand is not named with its cause: $(cat missing.txt)"
# A file another program holds open for writing is in use.
exec 3>> run/a/crlf.txt
"$tree" run/a > /dev/null 2> in-use.txt
exec 3>&-
grep -qxF 'rewrite-tree: left alone, in use by another program: run/a/crlf.txt' in-use.txt \
  || fail "a file in use is not named: $(cat in-use.txt)"
grep -q '; 1 needs a look: 1 in use;' in-use.txt || fail "the summary of a file in use: $(cat in-use.txt)"
if $as_root; then
  rm -rf run && make_tree run
  mkdir run/locked && printf '%s' "$old" > run/locked/f && chmod 700 run/locked
  chmod -R a+rX run && chmod 700 run/locked && chmod a+rwx "$work" run run/a run/a/b run/keep run/skip run/skip/deep
  as_nobody "$tree" -n run run/missing > /dev/null 2> nobody.txt; status=$?
  [ "$status" -eq 1 ] || fail "as nobody: status $status"
  grep -qxF 'rewrite-tree: left alone, for want of a right (Permission denied): run/locked' nobody.txt \
    || fail "as nobody, the unreadable directory is not named with its cause: $(cat nobody.txt)"
  grep -qxF 'rewrite-tree: failed (No such file or directory): run/missing' nobody.txt \
    || fail "as nobody, the missing operand: $(cat nobody.txt)"
  grep -q '; 2 need a look: 1 without the right (Permission denied), 1 failed (No such file or directory);' nobody.txt \
    || fail "as nobody, the summary: $(cat nobody.txt)"
  as_nobody "$tree" -q -n run run/missing > quiet.txt 2>&1; status=$?
  [ "$status" -eq 1 ] && [ ! -s quiet.txt ] || fail "-q: status $status, said: $(cat quiet.txt)"
fi

# --- the summary's split -------------------------------------------------
echo "== the summary"
rm -rf run && make_tree run
"$tree" --skip-quoted run > /dev/null 2> summary.txt; status=$?
[ "$status" -eq 0 ] || fail "the summary's run: status $status"
grep -Eqx 'rewrite-tree: 9 rewritten, 1 not of the format, 1 already quoted; [0-9]+\.[0-9] s, [0-9]+ files/s' summary.txt \
  || fail "the summary without problems: $(cat summary.txt)"

# --- the preview ---------------------------------------------------------
echo "== --diff"
rm -rf run original && make_tree run && cp -a run original
"$tree" --diff run > preview.diff 2> preview.err; status=$?
[ "$status" -eq 0 ] || fail "--diff: status $status, $(cat preview.err)"
diff -r original run > /dev/null || fail "--diff changed the tree"
grep -q '^rewrite-tree: 10 to rewrite,' preview.err || fail "--diff is not a dry run: $(cat preview.err)"
"$tree" -q run
mkdir patched && cp -a original patched/run
(cd patched && patch -s -p1 --binary < ../preview.diff) || fail "patch did not take the preview"
diff -r run patched/run > /dev/null || fail "the patched copy is not the run's result"
grep -aqxF -- '--- a/run/a/b/four.txt' preview.diff && grep -aqxF '+++ b/run/a/b/four.txt' preview.diff \
  || fail "the preview's file headers"
# Each lossy file's marks come right before its diff; a whole file has none.
for case in 'four.txt drops-lines' 'lf.txt line-ends' 'noend.txt loses-byte' \
            'zero.txt loses-byte' 'longthird.txt drops-lines,loses-byte'; do
  set -- $case
  grep -a -B1 -xF -- "--- a/run/a/b/$1" preview.diff | head -1 | grep -qxF "# lossy: $2" \
    || fail "the preview of $1 is not marked $2"
done
grep -a -B1 -xF -- '--- a/run/a/crlf.txt' preview.diff | head -1 | grep -q '^# lossy' \
  && fail "a whole file is marked lossy"
# -v in a dry run tells the same.
rm -rf run && make_tree run
"$tree" -n -v run > dry.txt 2>/dev/null
for line in $'would-rewrite\tdrops-lines\trun/a/b/four.txt' $'would-rewrite\tline-ends\trun/a/b/lf.txt' \
            $'would-rewrite\tloses-byte\trun/a/b/noend.txt' $'would-rewrite\t-\trun/a/crlf.txt'; do
  grep -qxF "$line" dry.txt || fail "the dry run's -v lacks: $line"
done

# --- selection -----------------------------------------------------------
echo "== --exclude, --exclude-dir, --iname"
rm -rf run && make_tree run
"$tree" -v --exclude '*.bak' --exclude-dir 'sk*' run > selected.txt 2>/dev/null
grep -q 'backup.bak' selected.txt && fail "--exclude took the file it names"
grep -q 'in-skipped' selected.txt && fail "--exclude-dir entered the directory it names"
holds run/skip/deep/in-skipped.txt "$old" && holds run/keep/backup.bak "$old" || fail "an excluded file changed"
grep -qxF $'rewritten\t-\trun/keep/NOTES.TXT' selected.txt || fail "--exclude left out another file"
rm -rf run && make_tree run
"$tree" -v --iname 'notes.txt' run > iname.txt 2>/dev/null
[ "$(cat iname.txt)" = $'rewritten\t-\trun/keep/NOTES.TXT' ] || fail "--iname: $(cat iname.txt)"
"$tree" -v --name 'notes.txt' run > name.txt 2>/dev/null
[ ! -s name.txt ] || fail "--name matched in another case: $(cat name.txt)"

echo "== --files-from"
rm -rf run && make_tree run
ln run/a/crlf.txt run/keep/second-name
ln -s crlf.txt run/a/link
# A name twice, a hard link by two names, a link and a directory listed: each
# file once, the link and the directory passed over as a walk passes them.
printf '%s\n' run/a/crlf.txt run/a/crlf.txt run/keep/second-name run/a/link run/a run/keep/NOTES.TXT \
  > list.txt
"$tree" -v --files-from list.txt > listed.txt 2> listed.err; status=$?
[ "$status" -eq 0 ] || fail "--files-from: status $status, $(cat listed.err)"
holds run/a/crlf.txt "$new" && holds run/keep/NOTES.TXT "$new" || fail "--files-from: a listed file not rewritten"
[ "$(wc -l < listed.txt)" -eq 2 ] || fail "--files-from: not each file once: $(cat listed.txt)"
[ -L run/a/link ] || fail "--files-from followed a listed link"
holds run/a/b/lf.txt $'H1\n42\nABCDEFGHIJKLM\n' || fail "--files-from walked a listed directory"
rm -rf run && make_tree run
ln run/a/crlf.txt run/keep/second-name
printf '%s\0' run/keep/second-name run/a/crlf.txt run/a/crlf.txt run/a/quoted.txt \
  | "$tree" -v -0 --files-from - > listed0.txt 2>/dev/null
[ "$(tr -cd '\0' < listed0.txt | wc -c)" -eq 2 ] || fail "--files-from - -0: not each file once: $(tr '\0' '\n' < listed0.txt)"
holds run/a/crlf.txt "$new" || fail "--files-from - -0: the file is not rewritten once"
"$tree" --files-from missing-list > /dev/null 2> nolist.txt; status=$?
[ "$status" -eq 1 ] && grep -qF 'No such file or directory' nolist.txt || fail "a missing list: status $status, $(cat nolist.txt)"

# --- the progress line ---------------------------------------------------
echo "== the progress line on a terminal"
mkdir many
for d in $(seq 1 40); do
  mkdir many/$d
  for f in $(seq 1 500); do printf '%s' "$old" > many/$d/$f; done
done
python3 - "$tree" many > progress.txt <<'EOF'
import os, pty, sys, fcntl, termios, struct, select
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "-j", "4", sys.argv[2]])
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 40, 0, 0))
out = b""
while True:
    try:
        chunk = os.read(fd, 65536)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
os.waitpid(pid, 0)
sys.stdout.write(out.decode("latin-1"))
EOF
python3 - progress.txt <<'EOF' || fail "the progress line: $(cat -A progress.txt | head -c 2000)"
import re, sys
text = open(sys.argv[1], encoding="latin-1", newline="").read().replace("\r\n", "\n")
lines = text.split("\n")
# The progress, then the summary on its own line.
assert len([l for l in lines if l]) == 1, "more than one line: %r" % lines
updates = [u for u in lines[0].split("\r") if u.strip()]
assert len(updates) >= 2, "not updated in place: %r" % updates
for u in updates[:-1]:
    assert len(u) <= 39, "wider than the terminal: %r" % u
    assert re.search(r"[1-9]", u), "a line of zeros: %r" % u
# Once the walk has found every name, the share done and the time left.
assert all(("%" in u) == ("found" not in u) for u in updates[:-1]), updates
assert updates[-1].startswith("rewrite-tree: 20000 rewritten"), updates[-1]
EOF

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all passed"
