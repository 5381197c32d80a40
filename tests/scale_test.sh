#!/usr/bin/env bash
# rewrite-tree on a tree of 400,000 files (2000 directories of 200), on a
# tmpfs of the test's own, in two parts.
#  - A rename storm: while the run goes on, another process moves random
#    files from one directory to another, as fast as it can. At the default
#    -j and at -j 15, afterwards: no file is quoted twice, every file holds
#    its old content or its new, none is lost or left under a temporary name,
#    and the summary's and the -v lines' rewritten count is the number of
#    files that hold new content.
#  - Kill, then resume: the process group of a --journal run killed (SIGKILL)
#    at a random moment, then --resume; the tree must come out byte-identical
#    to one uninterrupted run's (sorted lists of name and SHA-1). The tree has
#    files quoted before the run, 300-byte third lines, a fourth line and
#    hard links; nothing moves files here, so the result is one.
# Prints the peak memory of the run's processes together, sampled from
# /proc every 50 ms: the largest sum of their resident sizes seen at once,
# and the sum of each one's own peak (VmHWM), which bounds it from above.
# Needs root (for the mount) and python3; exits 77 without them.
# DIRS, FILES, ROUNDS (storm runs at each -j, 2) and KILLS (2) change it.
set -uo pipefail
tree=$(realpath -e -- "${1:?usage: scale_test.sh REWRITE_TREE}")
dirs=${DIRS:-2000}
files=${FILES:-200}
rounds=${ROUNDS:-2}
kills=${KILLS:-2}
total=$((dirs * files))

if [ "$(id -u)" -ne 0 ]; then echo "skipped: mounting the test's tmpfs needs root"; exit 77; fi
if ! command -v python3 >/dev/null; then echo "skipped: python3 is missing"; exit 77; fi
work=$(mktemp -d)
# Three trees at once at most (the pristine copy, the reference, a run),
# each file a page, and the journal.
size_mib=$((total * 3 * 5 / 1024 + 512))
if ! mount -t tmpfs -o "size=${size_mib}m,nr_inodes=$((total * 4 + 100000))" scale-test "$work"; then
  rmdir "$work"
  echo "skipped: no tmpfs could be mounted"
  exit 77
fi
cleanup() {
  [ -z "${mover:-}" ] || kill "$mover" 2>/dev/null
  wait 2>/dev/null
  cd /
  umount "$work" && rmdir "$work"
}
trap cleanup EXIT
cd "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# make_tree ROOT [extras]: DIRS directories of FILES files, each file's third
# line naming it, so that a file is known by its content wherever it moves.
# With "extras": every 1000th file quoted already, every 997th with a
# 300-byte third line, every 1499th with a fourth line, and every 1999th
# linked again from the next directory.
make_tree() {
  python3 - "$1" "$dirs" "$files" "${2:-}" <<'EOF'
import os, sys
root, dirs, files, extras = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "extras"
os.makedirs(root)
for d in range(dirs):
    os.mkdir("%s/d%04d" % (root, d))
n = 0
for d in range(dirs):
    for i in range(files):
        name = "%s/d%04d/f%03d" % (root, d, i)
        third = b"ABCDEFGHIJ%d.%d" % (d, i)
        if extras and n % 1000 == 7:
            third = b'ABC"DEFGHIJ%d.%d"' % (d, i)
        elif extras and n % 997 == 3:
            third = b"ABC" + (b"%d.%d-" % (d, i)).ljust(297, b"x")
        content = b"HEADER01\r\n42\r\n" + third + b"\r\n"
        if extras and n % 1499 == 5:
            content += b"FOURTH\r\n"
        with open(name, "wb") as f:
            f.write(content)
        if extras and n % 1999 == 11:
            os.link(name, "%s/d%04d/h%03d" % (root, (d + 1) % dirs, i))
        n += 1
EOF
}

# check_storm ROOT: what each file holds, known by its third line; prints
# "old NEW TWICE OTHER LOST DOUBLED TEMPORARIES".
check_storm() {
  python3 - "$1" "$dirs" "$files" <<'EOF'
import os, re, sys
root, dirs, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pattern = re.compile(rb'HEADER01\r\n42\r\nABC(")?DEFGHIJ(\d+)\.(\d+)(")?\r\n\Z')
seen = {}
old = new = twice = other = temporaries = 0
for d in os.listdir(root):
    for name in os.listdir(os.path.join(root, d)):
        if name.startswith(".rewrite-"):
            temporaries += 1
            continue
        with open(os.path.join(root, d, name), "rb") as f:
            content = f.read()
        if b'\r\nABC""' in content:
            twice += 1
        m = pattern.match(content)
        if not m or bool(m.group(1)) != bool(m.group(4)):
            other += 1
            continue
        key = (int(m.group(2)), int(m.group(3)))
        seen[key] = seen.get(key, 0) + 1
        if m.group(1):
            new += 1
        else:
            old += 1
lost = sum(1 for d in range(dirs) for i in range(files) if (d, i) not in seen)
doubled = sum(1 for v in seen.values() if v > 1)
print(old, new, twice, other, lost, doubled, temporaries)
EOF
}

# sample_memory PGID OUT: until the group is gone, every 50 ms, the sum of
# its processes' resident sizes and each one's peak; writes "LARGEST_SUM
# SUM_OF_PEAKS PROCESSES" in KiB.
sample_memory() {
  local group=$1 out=$2 largest=0 sum pid key value
  declare -A peak=()
  while kill -0 -- "-$group" 2>/dev/null; do
    sum=0
    for pid in $(pgrep -g "$group"); do
      while read -r key value _; do
        case $key in
          VmRSS:) sum=$((sum + value)) ;;
          VmHWM:) [ "$value" -le "${peak[$pid]:-0}" ] || peak[$pid]=$value ;;
        esac
      done 2>/dev/null < "/proc/$pid/status"
    done
    [ "$sum" -le "$largest" ] || largest=$sum
    sleep 0.05
  done
  sum=0
  for pid in "${!peak[@]}"; do sum=$((sum + peak[$pid])); done
  echo "$largest $sum ${#peak[@]}" > "$out"
}

# run_measured OUT ARGS...: rewrite-tree in a process group of its own,
# standard output in OUT.lines, standard error in OUT.err; its status in
# OUT.status and its memory in OUT.memory.
run_measured() {
  local out=$1 pid status=0
  shift
  set -m
  "$tree" "$@" > "$out.lines" 2> "$out.err" & pid=$!
  set +m
  sample_memory "$pid" "$out.memory" & local sampler=$!
  wait "$pid" || status=$?
  wait "$sampler"
  echo "$status" > "$out.status"
}

memory_line() {
  local largest peaks processes
  read -r largest peaks processes < "$1"
  echo "peak memory of its $processes processes: $((largest / 1024)) MiB resident at once (sampled), $((peaks / 1024)) MiB summing each one's peak"
}

# --- the rename storm -------------------------------------------------------------
for jobs in default 15; do
  for round in $(seq "$rounds"); do
    label="-j $jobs, round $round"
    rm -rf storm && make_tree storm
    # The mover: renames a random file into a random directory under a new
    # name, over and over, until its flag is gone; prints the moves made.
    rm -f moving
    python3 - storm moving > moves.txt <<'EOF' & mover=$!
import os, random, sys
root, flag = sys.argv[1], sys.argv[2]
dirs = [os.path.join(root, d) for d in sorted(os.listdir(root))]
paths = [os.path.join(d, n) for d in dirs for n in os.listdir(d)]
moves = 0
open(flag, "w").close()
while os.path.exists(flag):
    k = random.randrange(len(paths))
    target = os.path.join(random.choice(dirs), "m%d" % moves)
    try:
        os.rename(paths[k], target)
        paths[k] = target
        moves += 1
    except FileNotFoundError:
        pass
print(moves)
EOF
    while [ ! -e moving ] && kill -0 "$mover" 2>/dev/null; do sleep 0.05; done
    started=$SECONDS
    if [ "$jobs" = default ]; then run_measured storm-run -v storm; else run_measured storm-run -v -j "$jobs" storm; fi
    seconds=$((SECONDS - started))
    rm -f moving
    wait "$mover"; mover=""
    status=$(cat storm-run.status)
    read -r old new twice other lost doubled temporaries < <(check_storm storm)
    summary=$(sed -n 's/^rewrite-tree: \([0-9]*\) rewritten.*/\1/p' storm-run.err)
    lines=$(grep -c $'^rewritten\t' storm-run.lines)
    echo "$label: $seconds s, $(cat moves.txt) files moved during the run; status $status;" \
      "$new new, $old old, $twice quoted twice; $(tail -n 1 storm-run.err)"
    echo "  $(memory_line storm-run.memory)"
    [ "$status" -le 1 ] || fail "$label: status $status"
    [ "$(cat moves.txt)" -gt 0 ] || fail "$label: the mover moved nothing"
    [ "$twice" -eq 0 ] || fail "$label: $twice files quoted twice"
    [ "$other" -eq 0 ] || fail "$label: $other files neither old nor new"
    [ "$lost" -eq 0 ] && [ "$doubled" -eq 0 ] || fail "$label: $lost files lost, $doubled found twice"
    [ "$temporaries" -eq 0 ] || fail "$label: $temporaries temporary files left"
    [ "$((old + new))" -eq "$total" ] || fail "$label: $((old + new)) files of $total"
    [ "$summary" = "$new" ] || fail "$label: the summary says ${summary:-nothing} rewritten, $new files hold new content"
    [ "$lines" -eq "$new" ] || fail "$label: $lines lines say rewritten, $new files hold new content"
  done
done
rm -rf storm

# --- kill, then resume --------------------------------------------------------------
# sums ROOT: each file's name and SHA-1, sorted by name.
sums() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha1sum); }

make_tree base extras
cp -a base reference
started=$(date +%s%N)
run_measured reference-run -q --journal "$work/reference.journal" reference
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
[ "$(cat reference-run.status)" -eq 0 ] || fail "the uninterrupted run: status $(cat reference-run.status)"
echo "uninterrupted --journal run: $elapsed_ms ms; $(memory_line reference-run.memory)"
sums reference > reference.sums
rm -rf reference
for round in $(seq "$kills"); do
  rm -rf run resume.journal && cp -a base run
  # A moment from a twentieth of the way to nine tenths of it.
  delay_ms=$((elapsed_ms / 20 + RANDOM * (elapsed_ms * 17 / 20) / 32768))
  set -m
  "$tree" -q --journal "$work/resume.journal" run 2>/dev/null & pid=$!
  set +m
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  kill -KILL -- "-$pid" 2>/dev/null
  { wait "$pid"; } 2>/dev/null; status=$?
  done_before=$(grep -rlF 'ABC"' run | wc -l)
  echo "kill round $round: SIGKILL to the group after $delay_ms ms (status $status); files quoted then: $done_before"
  [ "$status" -eq 137 ] || echo "  the run had ended before the kill"
  "$tree" -q --resume "$work/resume.journal"; status=$?
  [ "$status" -eq 0 ] || fail "kill round $round: --resume: status $status"
  sums run > run.sums
  cmp -s run.sums reference.sums ||
    fail "kill round $round: the finished tree differs from one run's: $(diff run.sums reference.sums | grep -c '^[<>]') lines differ; $(diff run.sums reference.sums | head -n 4)"
  left=$(find run -name '.rewrite-*' | wc -l)
  [ "$left" -eq 0 ] || fail "kill round $round: $left temporary files left"
done

echo "scale test: $failures failures"
[ "$failures" -eq 0 ]
