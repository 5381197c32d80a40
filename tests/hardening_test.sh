#!/usr/bin/env bash
# Checks the hardening of the built program, reading the file itself:
#   a position-independent (DYN) file, bound at once (BIND_NOW), with its
#   relocations read-only after start-up (a GNU_RELRO segment), and, when
#   linked statically, no program interpreter (a static-pie link);
#   the program's own object files call the stack protector's failure
#   handler and fortified C library functions, and on x86-64 carry the
#   indirect-branch and shadow-stack marks.
# The program's symbol table alone would prove nothing: the static C library
# brings __stack_chk_fail along in any case, so the object files (and the
# static libraries of the program's own code) are read with nm.
set -euo pipefail
usage="usage: hardening_test.sh static|dynamic PROGRAM OBJECT_OR_ARCHIVE..."
link=${1:?$usage}
program=${2:?$usage}
shift 2
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

header=$(readelf -hW "$program")
dynamic=$(readelf -dW "$program")
segments=$(readelf -lW "$program")
grep -Eq '^ *Type: +DYN ' <<<"$header" || fail "not position-independent: $(grep -E '^ *Type:' <<<"$header")"
grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "symbols are not bound at start-up (no BIND_NOW)"
grep -Eq '^ *GNU_RELRO ' <<<"$segments" || fail "no GNU_RELRO segment"
if [ "$link" = static ] && grep -Eq '^ *INTERP ' <<<"$segments"; then
  fail "linked statically, but it names a program interpreter"
fi

symbols=$(nm -A "$@" 2>/dev/null)
protected=$(grep -E ' U __stack_chk_fail$' <<<"$symbols" | cut -d' ' -f1 | sed 's/:$//' || true)
fortified=$(grep -E ' U __[a-z0-9_]+_chk$' <<<"$symbols" | grep -v __stack_chk_fail | awk '{print $NF}' | sort -u || true)
[ -n "$protected" ] || fail "no object file of the program uses the stack protector"
[ -n "$fortified" ] || fail "no object file of the program calls a fortified C library function"

if grep -Eq 'Machine: +Advanced Micro Devices X86-64' <<<"$header"; then
  # Every object file of the program's own code must carry both marks:
  # one without them takes them off the whole program.
  unmarked=$(for file in "$@"; do
      readelf -nW "$file" | awk -v file="$file" '
        /^File: / { if (name != "" && !marked) print name; name = $2; marked = 0 }
        /x86 feature: .*IBT.*SHSTK/ { marked = 1 }
        END { if (name == "") name = file; if (!marked) print name }'
    done)
  [ -z "$unmarked" ] || fail "without the indirect-branch and shadow-stack marks: $(tr "\n" " " <<<"$unmarked")"
fi

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "hardened: DYN, BIND_NOW, GNU_RELRO$([ "$link" = static ] && echo ', static-pie');" \
  "stack protector in $(wc -l <<<"$protected") object files; fortified calls: $(paste -sd' ' <<<"$fortified")"
