#!/bin/sh
# Runs in the guest (its /scenario) to check crash states of a file system
# this host's kernel lacks. /dev/vda holds the states one after another,
# /states.count their number and size in sectors; each is mapped on its own
# (dm-linear), recovered on a read-write mount, its files read, and checked
# by the file system's own checker after the unmount. One line per state:
#   state N FILE=HEX|missing ... check=ok|STATUS   (or mount=failed)
# It changes the system it runs on; the test VM marks its own root.
[ -e /rewrite-vm-guest ] || { echo "this script runs only inside the test VM" >&2; exit 1; }
export DM_DISABLE_UDEV=1
read -r count sectors < /states.count
files=$(cat /files-list)
mkdir -p /mnt/state
i=0
while [ "$i" -lt "$count" ]; do
  dmsetup create state --table "0 $sectors linear /dev/vda $((i * sectors))"
  line="state $i"
  if mount -t f2fs /dev/mapper/state /mnt/state 2>/dev/null; then
    for name in $files; do
      if [ -f "/mnt/state/$name" ]; then
        line="$line $name=$(od -An -v -tx1 "/mnt/state/$name" | tr -d ' \n')"
      else
        line="$line $name=missing"
      fi
    done
    umount /mnt/state
    out=$(fsck.f2fs -f --dry-run /dev/mapper/state 2>&1)
    status=$?
    if [ "$status" -ne 0 ] || echo "$out" | grep -q '\[Fail\]'; then
      line="$line check=fsck-status-$status:$(echo "$out" | grep '\[Fail\]' | head -n 2 | tr ' ' '_' | tr '\n' ',')"
    else
      line="$line check=ok"
    fi
  else
    line="$line mount=failed"
  fi
  echo "$line"
  dmsetup remove state
  i=$((i + 1))
done
