#!/bin/sh
# Runs in the guest (its /scenario): a loopback NFS server over the ext4 of
# /dev/vda, exporting four folders (sync and async, each with and without
# root_squash), each mounted with NFSv4.2 and NFSv3, and the program under
# test run on every mount. Lines for the host start with "result ":
#   result MOUNT watch MISSING POLLS RUNS_NEW   a watcher on the server's path
#   result MOUNT kill WHEN OUTCOME              one killed run
#   result MOUNT lock HOLDER WHERE OUTCOME      one run beside a lock holder
# OUTCOME is old, new, missing, empty or other, read on the server's side.
# It changes the system it runs on; the test VM marks its own root.
[ -e /rewrite-vm-guest ] || { echo "this script runs only inside the test VM" >&2; exit 1; }
fixture='HEADER01\r\n42\r\nABCDEFGHIJ\r\n'
new='HEADER01\r\n42\r\nABC"DEFGHIJ"\r\n'
[ ! -f /nfs-settings ] || . /nfs-settings
runs=${WATCH_RUNS:-20}
kills=${RANDOM_KILLS:-12}

ip link set lo up
# The users Debian's rpcbind and rpc.statd run as.
cat >> /etc/passwd <<'USERS'
_rpc:x:100:65534::/run/rpcbind:/bin/false
statd:x:101:65534::/var/lib/nfs:/bin/false
nobody:x:65534:65534:nobody:/nonexistent:/bin/false
USERS
echo 'nogroup:x:65534:' >> /etc/group
# The loopback by name, for the programs that look it up.
printf '127.0.0.1 localhost\n::1 localhost\n' > /etc/hosts
hostname nfs-guest
# The kernel reaches rpcbind through /var/run/rpcbind.sock.
rm -rf /var/run && ln -s /run /var/run
mkdir -p /srv /var/lib/nfs/sm /var/lib/nfs/sm.bak /var/lib/nfs/v4recovery /run/rpcbind /proc/fs/nfsd
ln -sf /proc/mounts /etc/mtab
mount -t ext4 /dev/vda /srv || { echo "no ext4 for the server"; exit 1; }
mount -t nfsd nfsd /proc/fs/nfsd
: > /etc/exports
id=1
for export in sync async sync-squash async-squash; do
  mkdir -p "/srv/$export"
  case $export in
    *-squash) squash=root_squash; chown 65534:65534 "/srv/$export" ;;
    *) squash=no_root_squash ;;
  esac
  echo "/srv/$export 127.0.0.1(rw,${export%-squash},$squash,no_subtree_check,fsid=$id)" >> /etc/exports
  id=$((id + 1))
done
cat /etc/exports
touch /var/lib/nfs/etab /var/lib/nfs/rmtab /var/lib/nfs/state
# rpc.statd runs as the owner of its folder, as Debian's package sets it.
chown statd /var/lib/nfs/sm /var/lib/nfs/sm.bak /var/lib/nfs/state
rpcbind -w || echo "rpcbind failed"
sleep 1
# The v3 mounts keep their locks on the server (flock too, as NLM locks):
# before each, mount.nfs asks rpcbind on 127.0.0.1 for rpc.statd.
rpc.statd --no-notify || echo "rpc.statd failed"
exportfs -ra || echo "exportfs failed"
rpc.mountd || echo "rpc.mountd failed"
# A short grace period: the server has no clients to wait for.
rpc.nfsd --grace-time 10 --lease-time 10 4 || echo "rpc.nfsd failed"
sleep 11
rpcinfo -p 2>/dev/null || true

state_of() {  # server path
  if [ ! -e "$1" ]; then echo missing
  elif [ "$(cat "$1"; echo x)" = "$(printf "$fixture"; echo x)" ]; then echo old
  elif [ "$(cat "$1"; echo x)" = "$(printf "$new"; echo x)" ]; then echo new
  elif [ ! -s "$1" ]; then echo empty
  else echo other; fi
}

# The fixture put back under its name on the server's side, in one rename,
# so that the watcher never sees our own restoring.
restore() {  # export
  printf "$fixture" > "/srv/$1/.fixture"
  case $1 in *-squash) chown 65534:65534 "/srv/$1/.fixture" ;; esac
  mv -f "/srv/$1/.fixture" "/srv/$1/data.txt"
}

leftovers() {  # export
  ls -a "/srv/$1" | grep -v '^\.$\|^\.\.$\|^data\.txt$' | tr '\n' ' '
}

for version in 4.2 3; do
  for export in sync async sync-squash async-squash; do
    name=v$version-$export
    mnt=/mnt/$name
    other=/mnt/$name-other
    mkdir -p "$mnt" "$other"
    if ! mount.nfs "127.0.0.1:/srv/$export" "$mnt" -o "vers=$version"; then
      echo "result $name mount failed"; continue
    fi
    # A second mount that shares no cache with the first: another client, to
    # the server.
    mount.nfs "127.0.0.1:/srv/$export" "$other" -o "vers=$version,nosharecache" || echo "result $name other-mount failed"
    server=/srv/$export/data.txt

    # The watcher on the server's path during the runs.
    restore "$export"
    rm -f /tmp/stop
    nfs_helper watch "$server" /tmp/stop > /tmp/watch.out &
    watcher=$!
    fresh=0
    i=0
    while [ "$i" -lt "$runs" ]; do
      restore "$export"
      rewrite "$mnt/data.txt"
      [ "$(state_of "$server")" = new ] && fresh=$((fresh + 1))
      i=$((i + 1))
    done
    touch /tmp/stop
    wait "$watcher"
    echo "result $name watch $(cut -d' ' -f2,4 /tmp/watch.out) $fresh"
    echo "leftovers $name after the runs: $(leftovers "$export")"

    # Kills at random moments.
    i=0
    while [ "$i" -lt "$kills" ]; do
      restore "$export"
      sync
      when=$(( (RANDOM % 200) * 500 ))
      how=$(nfs_helper kill-run "$when" "$server" /bin/rewrite "$mnt/data.txt")
      # The client removes a file it renamed aside once its last holder is gone.
      sleep 0.2
      echo "result $name kill $when $how $(state_of "$server") $(leftovers "$export")"
      rm -f "/srv/$export"/.rewrite-* "/srv/$export"/.nfs*
      i=$((i + 1))
    done

    # Lock holders: on this mount, and on the other one (through the server).
    for holder in flock posix; do
      for where in same other; do
        restore "$export"
        [ "$where" = same ] && path=$mnt/data.txt || path=$other/data.txt
        before=$(stat -c %i "$server")
        nfs_helper hold "$holder" "$path" > /tmp/hold.out 2>&1 &
        holding=$!
        n=0
        # A lock through the server's lock manager can take seconds under
        # emulation on a busy machine.
        while [ "$(cat /tmp/hold.out)" != held ] && [ "$n" -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
        if [ "$(cat /tmp/hold.out)" != held ]; then
          echo "result $name lock $holder $where holder-failed:$(cat /tmp/hold.out | tr ' ' _)"
        else
          rewrite "$mnt/data.txt"
          outcome=$(state_of "$server")
          [ "$outcome" = old ] && [ "$(stat -c %i "$server")" != "$before" ] && outcome=old-on-another-file
          echo "result $name lock $holder $where $outcome"
        fi
        kill "$holding"; wait "$holding" 2>/dev/null
      done
    done
    umount "$other"
    umount "$mnt" || umount -l "$mnt"
  done
done
