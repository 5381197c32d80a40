#!/bin/sh
# Runs in the guest (its /scenario) to check crash states, packed by
# tests/replay_log_writes.py one after another on a disk for each file
# system. /states.list has a line for each disk, /dev/vda on:
#   FS COUNT SECTORS MODE
# with the number of states and the size of each in sectors. Each state is
# mapped on its own (dm-linear), so that it has the device number the
# recorded run's disk had, and recovered on a read-write mount at /mnt.
# MODE "check" (a file system this host's kernel lacks): the files of
# /files-list are read and the file system's checker runs after the unmount:
#   state FS N FILE=HEX|missing ... check=ok|STATUS   (or mount=failed)
# Then, in either mode, the tree run is finished as after a power cut: with
# the journal there, `rewrite-tree --resume journal` from /mnt, where the
# run was started, and every file of the tree read:
#   resumed FS N status=S dev=DEVICE temps=NAME,...|none [why=FIRST_LINE] FILE=HEX ...
#   resumed FS N journal=none   (or mount=failed)
#   resumed FS N same-as=K      (checked states alike in every file are
#                                resumed once; the host does the same for the rest)
# It changes the system it runs on; the test VM marks its own root.
[ -e /rewrite-vm-guest ] || { echo "this script runs only inside the test VM" >&2; exit 1; }
export DM_DISABLE_UDEV=1
letters=abcdefghijklmnop
disk=0
alike=
: > /tmp/signatures

hex_of() {  # path
  od -An -v -tx1 "$1" | tr -d ' \n'
}

# Everything of the mounted state a resume could go by: each name, its
# kind and mode, owner, number, links, size and times, and each file's
# content.
signature() {
  (cd /mnt && find . | sort | while read -r name; do
    stat -c '%n %f %u %g %i %h %s %y %z' "$name"
    [ -f "$name" ] && [ ! -L "$name" ] && md5sum < "$name"
  done) | md5sum | cut -d ' ' -f 1
}

check_state() {  # fs
  local line="state $1 $i" name out status
  if ! mount -t "$1" /dev/mapper/state /mnt 2>/dev/null; then
    echo "$line mount=failed"
    return 1
  fi
  for name in $(cat /files-list); do
    if [ -f "/mnt/$name" ]; then line="$line $name=$(hex_of "/mnt/$name")"; else line="$line $name=missing"; fi
  done
  alike=
  if [ -e /mnt/journal ]; then
    sig=$(signature)
    alike=$(grep "^$1 $sig " /tmp/signatures | head -n 1 | cut -d ' ' -f 3)
    [ -n "$alike" ] || echo "$1 $sig $i" >> /tmp/signatures
  fi
  umount /mnt
  out=$(fsck."$1" -f --dry-run /dev/mapper/state 2>&1)
  status=$?
  if [ "$status" -ne 0 ] || echo "$out" | grep -q '\[Fail\]'; then
    line="$line check=fsck-status-$status:$(echo "$out" | grep '\[Fail\]' | head -n 2 | tr ' ' '_' | tr '\n' ',')"
  else
    line="$line check=ok"
  fi
  echo "$line"
}

resume_state() {  # fs
  local line="resumed $1 $i" status temps why name
  if [ -n "$alike" ]; then
    echo "$line same-as=$alike"
    return
  fi
  if ! mount -t "$1" /dev/mapper/state /mnt 2>/dev/null; then
    echo "$line mount=failed"
    return
  fi
  if [ ! -e /mnt/journal ]; then
    echo "$line journal=none"
    umount /mnt
    return
  fi
  why=$(cd /mnt && /bin/rewrite-tree -q --resume journal 2>&1 >/dev/null)
  status=$?
  temps=$(cd /mnt && find . -name '.rewrite-*' | sed 's,^\./,,' | tr '\n' ',' | sed 's/,$//')
  line="$line status=$status dev=$(stat -c %d /mnt) temps=${temps:-none}"
  [ -n "$why" ] && line="$line why=$(echo "$why" | head -n 1 | tr ' =' '__')"
  for name in $(cd /mnt && find tree -type f | sort); do line="$line $name=$(hex_of "/mnt/$name")"; done
  echo "$line"
  umount /mnt
}

while read -r fs count sectors mode; do
  device=/dev/vd$(echo $letters | cut -c $((disk + 1)))
  disk=$((disk + 1))
  echo "== $fs: $count states on $device"
  i=0
  while [ "$i" -lt "$count" ]; do
    dmsetup create state --table "0 $sectors linear $device $((i * sectors))"
    if [ "$mode" != check ] || check_state "$fs"; then
      resume_state "$fs"
    fi
    dmsetup remove state
    i=$((i + 1))
  done
done < /states.list
