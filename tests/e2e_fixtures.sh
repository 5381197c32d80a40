# shellcheck shell=bash
# What the end-to-end scripts share: the file the programs are run on, as it
# is before (old) and as a rewrite leaves it (new), the count of failures,
# the checks of a file's bytes, and runs as the user nobody. Sourced, not
# run; a script sources it before it changes directory.

old=$'HEADER01\r\n42\r\nABCDEFGHIJ\r\n'
new=$'HEADER01\r\n42\r\nABC"DEFGHIJ"\r\n'
failures=0

# fail WHAT [DETAIL...]: counts one failure and shows it.
fail() {
  echo "FAIL: $1${2:+: ${*:2}}"; failures=$((failures + 1))
}

# holds FILE CONTENT: the file's bytes are exactly the content.
holds() { cmp -s -- "$1" <(printf '%s' "$2"); }

# A work directory of the script's own, entered; when the script ends, the
# mounts it names in it (relative names) are let go and it is removed.
enter_work_directory() {  # [mount-point...]
  work=$(mktemp -d) || exit 1
  work_mounts=("$@")
  trap leave_work_directory EXIT
  cd "$work" || exit 1
}
leave_work_directory() {
  local point
  cd / || return
  for point in "${work_mounts[@]}"; do umount -q "$work/$point" 2>/dev/null; done
  rm -rf "$work"
}

# every_old_or_new DIRECTORY WHAT [find-test...]: each file under the
# directory (those the find tests select) holds the whole old content or the
# whole new one, nothing else; one failure for each that does not.
every_old_or_new() {
  local directory=$1 what=$2 path content
  shift 2
  while IFS= read -r -d '' path; do
    content=$(cat -- "$path"; echo x)
    [ "$content" = "${old}x" ] || [ "$content" = "${new}x" ] || fail "$what" "$path is neither old nor new"
  done < <(find "$directory" -type f "$@" -print0)
}

# format_cases ROOT: in ROOT/a/b, the files whose form the format rules
# decide on: LF line ends, a third line longer than a read takes, no line
# end at all, a zero byte, and (in ROOT/a) a file too short.
format_cases() {
  mkdir -p "$1/a/b"
  printf 'H1\n42\nABCDEFGHIJKLM\n' > "$1/a/b/lf.txt"
  printf 'HEADER01\r\n42\r\nABC%0300d\r\n' 0 > "$1/a/b/longthird.txt"
  printf 'HEADER01\r\n42\r\nABCDEFGHIJ' > "$1/a/b/noend.txt"
  printf 'HEAD\0ER\r\n42\r\nABCDEFGHIJ\r\n' > "$1/a/b/zero.txt"
  printf 'x\n' > "$1/a/short.txt"
}

# Root may act as the user nobody where that user and the group nogroup
# exist: as_root says so, and as_nobody runs a command as that user.
# shellcheck disable=SC2034  # read by the scripts that source this
as_root=false
if [ "$(id -u)" -eq 0 ] && getent passwd nobody >/dev/null && getent group nogroup >/dev/null; then
  as_root=true
fi
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
