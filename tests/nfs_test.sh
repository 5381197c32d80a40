#!/usr/bin/env bash
# The NFS test: a loopback NFS server in a small virtual machine running
# Debian 12's stock kernel, with the NFS programs of Debian's own packages
# (nfs-kernel-server, nfs-common, rpcbind), exporting four folders of an ext4
# disk (sync and async, with and without root_squash), each mounted with
# NFSv4.2 and NFSv3. On every mount (tests/vm/nfs_guest.sh does the runs):
#   - a watcher on the server's path never finds the name missing during
#     20 runs, and every run leaves the new content;
#   - killed at random moments, a run leaves
#     the whole old or the whole new content under the name;
#   - beside a flock holder and a POSIX-lock holder, on the same mount and on
#     a second one that shares no cache with it (another client, to the
#     server), the file is left alone.
#
#   tests/nfs_test.sh [PROGRAM]
#
# PROGRAM is the statically linked program (build-ci/rewrite by default).
# The kernel and Debian's packages are kept in VM_CACHE (build-vm/cache).
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/tests/vm/vm_support.sh"

program=${1:-$repo/build-ci/rewrite}
cache=${VM_CACHE:-$repo/build-vm/cache}
[ -x "$program" ] || { echo "FAIL: no program at $program"; exit 1; }
{ ldd "$program" 2>&1 || true; } | grep -q 'statically linked\|not a dynamic' || { echo "FAIL: $program is not statically linked"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: the NFS test needs root"; exit 77; }
command -v cc >/dev/null || { echo "FAIL: no C compiler for the guest's helper"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nfs-test.XXXXXX")
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
started=$SECONDS
vm_fetch_kernel "$cache" || exit 1
echo "accelerator: $(vm_accelerator)"

# Debian's NFS programs and the one library of theirs this host lacks,
# downloaded once and unpacked beside the kernel.
packages=(nfs-kernel-server nfs-common rpcbind libwrap0)
nfs_root=$cache/nfs-root
if [ ! -f "$nfs_root/.unpacked" ]; then
  mkdir -p "$cache/nfs-debs"
  (cd "$cache/nfs-debs" && apt-get download -q "${packages[@]}" 2>&1 | grep -v 'unsandboxed\|sandbox user' || true)
  for package in "${packages[@]}"; do
    deb=$(ls "$cache/nfs-debs/${package}"_*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || { echo "FAIL: could not download $package"; exit 1; }
    dpkg-deb -x "$deb" "$nfs_root"
  done
  touch "$nfs_root/.unpacked"
fi
export LD_LIBRARY_PATH=$nfs_root/usr/lib/x86_64-linux-gnu
cc -O2 -static -Wall -Wextra -o "$work/nfs_helper" "$repo/tests/vm/nfs_helper.c" || exit 1

files=("$program=/bin/rewrite" "$work/nfs_helper=/bin/nfs_helper" "$repo/tests/vm/nfs_guest.sh=/scenario"
       "$nfs_root/usr/lib/x86_64-linux-gnu/libwrap.so.0=/lib/x86_64-linux-gnu/libwrap.so.0"
       /etc/netconfig /etc/services /etc/protocols)
for tool in usr/sbin/rpc.nfsd usr/sbin/rpc.mountd usr/sbin/exportfs sbin/rpcbind sbin/rpc.statd sbin/mount.nfs usr/bin/rpcinfo; do
  files+=("$nfs_root/$tool=/${tool#usr/}")  # /sbin, /bin
done
[ -z "${NFS_SETTINGS:-}" ] || { echo "$NFS_SETTINGS" > "$work/nfs-settings"; files+=("$work/nfs-settings=/nfs-settings"); }
vm_initramfs "$work/initrd" virtio_blk virtio_pci ext4 nfsd nfs nfsv3 nfsv4 lockd -- "${files[@]}" || exit 1
unset LD_LIBRARY_PATH

truncate -s 256M "$work/server.img"
mkfs.ext4 -q -F "$work/server.img"

boot_started=$SECONDS
if ! VM_TIMEOUT=${VM_TIMEOUT:-1200} vm_boot "$work/initrd" "$work/console.log" "$work/server.img"; then
  echo "FAIL: the guest did not finish; its console:"; grep -v '^\[' "$work/console.log" | tail -n 40; exit 1
fi
echo "guest ran in $((SECONDS - boot_started)) s"
grep -v '^\[' "$work/console.log" | grep -v '^result ' | sed -n '/\/srv\//,$p' | sed 's/^/  | /'

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
mounts=0
while read -r _ name what rest; do
  case $what in
    mount) fail "$name: the mount failed" ;;
    other-mount) fail "$name: the second mount failed" ;;
    watch)
      mounts=$((mounts + 1))
      read -r absent polls fresh <<<"$rest"
      echo "$name: watcher found the name missing in $absent of $polls polls; $fresh runs left the new content"
      [ "$absent" = 0 ] || fail "$name: the name was missing $absent times to the server during the runs"
      [ "$fresh" = "${WATCH_RUNS:-20}" ] || fail "$name: only $fresh runs left the new content" ;;
    kill)
      read -r when how outcome left <<<"$rest"
      case $outcome in
        old|new) ;;
        *) fail "$name: killed ($when, $how): the name holds $outcome${left:+; left: $left}" ;;
      esac
      # Only the temporary file the README names may stay beside it, never
      # an .nfsXXXX of the client's once the killed program is gone.
      for leftover in $left; do
        case $leftover in
          .rewrite-??????) ;;
          *) fail "$name: killed ($when, $how): $leftover was left beside the file" ;;
        esac
      done ;;
    lock)
      read -r holder where outcome <<<"$rest"
      echo "$name: beside a $holder holder on the $where mount: $outcome"
      [ "$outcome" = old ] || fail "$name: beside a $holder holder on the $where mount the file was $outcome" ;;
  esac
done < <(grep -a '^result ' "$work/console.log")
kills=$(grep -ac '^result .* kill ' "$work/console.log")
killed=$(grep -ac '^result .* kill .* killed ' "$work/console.log")
lost=$(grep -a '^result .* kill ' "$work/console.log" | grep -vc ' kill [^ ]* [^ ]* \(old\|new\)' || true)
echo "kills: $kills ($killed before the program ended), name lost or damaged in $lost"
[ "$mounts" -eq 8 ] || fail "only $mounts of 8 mounts were tested"
echo "summary: $mounts mounts; $failures failures; $kills kills, $lost lost the name ($((SECONDS - started)) s, $(vm_accelerator))"
[ "$failures" -eq 0 ]
