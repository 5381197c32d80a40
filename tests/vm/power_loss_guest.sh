#!/bin/sh
# Runs in the guest (its /scenario). For each file system, the data disk is
# put behind dm-log-writes with its log disk, so that every block write the
# guest makes reaches the log in the order it reached the disk, with its
# flush and FUA flags. The marks tell the host where the program ran:
#   start      the fixture is made and synced
#   returned   the program has returned
#   tree-start, tree-returned   the same for the tree program, when there is one
# Each file system is mounted at /mnt, and the tree program runs from there
# over "tree" with its journal in "journal": the journal records that
# folder, and the states are resumed with the file system mounted there
# again. Disks come in pairs, data then log, in the order of /fs-list.
# It changes the system it runs on; the test VM marks its own root.
[ -e /rewrite-vm-guest ] || { echo "this script runs only inside the test VM" >&2; exit 1; }
export DM_DISABLE_UDEV=1
fixture='HEADER01\r\n42\r\nABCDEFGHIJ\r\n'
letters=abcdefghijklmnop
index=0
mark() {  # device name
  dmsetup message "$1" 0 mark "$2" || echo "mark $2 on $1 failed"
}
for fs in $(cat /fs-list); do
  data=/dev/vd$(echo $letters | cut -c $((index + 1)))
  log=/dev/vd$(echo $letters | cut -c $((index + 2)))
  index=$((index + 2))
  echo "== $fs: data $data, log $log"
  sectors=$(blockdev --getsz "$data")
  dmsetup create "lw-$fs" --table "0 $sectors log-writes $data $log" || { echo "no log-writes device for $fs"; continue; }
  device=/dev/mapper/lw-$fs
  [ -e "$device" ] || device=/dev/$(ls /sys/block/ | grep '^dm-' | tail -n 1)
  if ! mount -t "$fs" "$device" /mnt; then
    echo "mount of $fs failed"; dmsetup remove "lw-$fs"; continue
  fi
  echo "$fs: mounted at /mnt, device number $(stat -c %d /mnt)"
  printf "$fixture" > /mnt/data.txt
  [ -x /bin/rewrite-tree ] && sh /power-loss-tree /mnt/tree
  sync
  mark "lw-$fs" start
  /bin/rewrite /mnt/data.txt
  echo "$fs: program status $?"
  mark "lw-$fs" returned
  if [ -x /bin/rewrite-tree ]; then
    sync
    mark "lw-$fs" tree-start
    (cd /mnt && /bin/rewrite-tree --journal journal tree)
    echo "$fs: tree program status $?"
    mark "lw-$fs" tree-returned
  fi
  # What the guest itself sees, for the log.
  echo "$fs: data.txt is now: $(od -An -c /mnt/data.txt | tr -s ' \n' ' ')"
  ls -la /mnt /mnt/tree/a /mnt/tree/b
  umount /mnt || echo "umount of $fs failed"
  dmsetup remove "lw-$fs" || echo "removing lw-$fs failed"
  echo "== $fs: logged"
done
