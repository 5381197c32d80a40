# shellcheck shell=bash
# What the tests that run in a small virtual machine share: Debian 12's
# stock kernel package, taken from the archive and kept in a cache folder;
# an initramfs built at test time from busybox-static, the kernel's own
# modules and the programs a test names (with the shared libraries they
# load); and one boot of QEMU with a test's disks, under KVM where it boots
# the kernel and under software emulation (TCG) otherwise. Sourced, not run.
#
#   vm_fetch_kernel CACHE             the kernel package, unpacked in CACHE/kernel
#   vm_initramfs OUT MODULES -- FILE...   OUT: an initramfs with the modules
#                                     (and what they need) and each FILE
#                                     (HOST_PATH or HOST_PATH=GUEST_PATH)
#   vm_boot INITRAMFS LOG DISK...     boots, runs the guest's /scenario, powers off
#   vm_accelerator                    kvm or tcg: what vm_boot will use

vm_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The kernel is the one linux-image-amd64 of bookworm names; the package is
# downloaded once and kept, since it is 70 MB.
vm_fetch_kernel() {  # cache
  local cache=$1 package deb
  mkdir -p "$cache"
  package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
  [ -n "$package" ] || { echo "FAIL: apt-cache names no kernel package for linux-image-amd64"; return 1; }
  deb=$(ls "$cache"/"$package"_*.deb 2>/dev/null | head -n 1)
  if [ -z "$deb" ]; then
    # apt's download user may not write here; the download itself is the same.
    (cd "$cache" && apt-get download -q "$package" 2>&1 | grep -v 'unsandboxed' || true)
    deb=$(ls "$cache"/"$package"_*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || { echo "FAIL: could not download $package"; return 1; }
  fi
  if [ ! -f "$cache/kernel/.unpacked-$(basename "$deb")" ]; then
    rm -rf "$cache/kernel"
    dpkg-deb -x "$deb" "$cache/kernel"
    touch "$cache/kernel/.unpacked-$(basename "$deb")"
  fi
  vm_kernel=$(ls "$cache"/kernel/boot/vmlinuz-* | head -n 1)
  vm_modules=$(ls -d "$cache"/kernel/lib/modules/* | head -n 1)
  echo "kernel: $(basename "$deb")"
}

# The modules' files, by name (dashes and underscores are the same).
declare -A vm_module_files=()
vm_index_modules() {
  local file base
  [ ${#vm_module_files[@]} -eq 0 ] || return 0
  while read -r file; do
    base=$(basename "$file" .ko)
    vm_module_files[${base//-/_}]=$file
  done < <(find "$vm_modules/kernel" -name '*.ko')
}

# The modules in the order they can be loaded: each after what it depends on,
# read from its own .modinfo ("depends=", and "softdep=pre:" for the checksum
# drivers the file systems ask for by name).
vm_module_order() {  # name...
  vm_index_modules
  local -A seen=()
  local order=()
  visit() {
    local name=${1//-/_} file deps dep
    # A soft dependency may name a crypto algorithm ("crypto-crc32c",
    # "crc32"): its generic driver is the module, even where a library of
    # the same name is built in.
    name=${name#crypto_}
    [ -n "${vm_module_files[${name}_generic]:-}" ] && name=${name}_generic
    [ -n "${seen[$name]:-}" ] && return 0
    seen[$name]=1
    file=${vm_module_files[$name]:-}
    # Built into the kernel, or nothing to load.
    [ -n "$file" ] || return 0
    deps=$(tr '\0' '\n' < "$file" | sed -n 's/^depends=//p' | tr ',' ' ')
    deps+=" $(tr '\0' '\n' < "$file" | sed -n 's/^softdep=pre: *//p' | sed 's/ post:.*//')"
    for dep in $deps; do visit "$dep"; done
    order+=("$file")
  }
  local module
  for module in "$@"; do visit "$module"; done
  printf '%s\n' "${order[@]}"
}

# Copies a program and every shared library it loads to the same paths under
# ROOT (or the program to GUEST_PATH).
vm_copy_program() {  # root host_path [guest_path]
  local root=$1 file=$2 guest=${3:-$2} lib
  mkdir -p "$root$(dirname "$guest")"
  cp -L "$file" "$root$guest"
  ldd "$file" 2>/dev/null | grep -o '/[^ ]*' | while read -r lib; do
    [ -e "$root$lib" ] && continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}

vm_initramfs() {  # out module... -- file...
  local out=$1 root file
  shift
  local modules=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do modules+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  if ! { ldd /bin/busybox 2>&1 || true; } | grep -q 'not a dynamic\|statically linked'; then
    echo "FAIL: /bin/busybox is not the static one (install busybox-static)"; return 1
  fi
  # Everything below writes under $root: it must be a fresh directory of
  # its own, never the host's root.
  root=$(mktemp -d) && [ -n "$root" ] && [ "$root" != / ] && [ -d "$root" ] || return 1
  # The guest's root directory is this one: mktemp's 0700 would keep every
  # user but root out of the whole guest.
  chmod 755 "$root"
  mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,run,mnt,etc,lib/modules,var/tmp}
  cp /bin/busybox "$root/bin/busybox"
  local applet
  for applet in $(/bin/busybox --list); do
    [ "$applet" = busybox ] || ln -s busybox "$root/bin/$applet"
  done
  ln -sf ../bin/busybox "$root/sbin/busybox"
  cp "$vm_dir/init" "$root/init"
  chmod 755 "$root/init"
  local module
  for module in $(vm_module_order "${modules[@]}"); do
    cp "$module" "$root/lib/modules/"
    basename "$module" >> "$root/lib/modules/order"
  done
  touch "$root/lib/modules/order"
  for file in "$@"; do
    case $file in
      *=*) vm_copy_program "$root" "${file%%=*}" "${file#*=}" ;;
      *) vm_copy_program "$root" "$file" ;;
    esac
  done
  : > "$root/rewrite-vm-guest"
  echo 'root:x:0:0:root:/root:/bin/sh' > "$root/etc/passwd"
  echo 'root:x:0:' > "$root/etc/group"
  (cd "$root" && find . | /bin/busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$out"
  rm -rf "$root"
}

# KVM where it is there and boots this kernel to its first line of user
# space; software emulation otherwise (many hosts give no KVM, and some
# give one that cannot boot a stock kernel).
vm_accelerator() {
  if [ -z "${vm_accel:-}" ]; then
    vm_accel=tcg
    if [ "${VM_ACCEL:-}" = tcg ] || [ "${VM_ACCEL:-}" = kvm ]; then
      vm_accel=$VM_ACCEL
    elif [ -w /dev/kvm ]; then
      local probe
      probe=$(mktemp -d)
      printf '#!/bin/sh\necho vm-probe-ok\n' > "$probe/scenario"
      chmod +x "$probe/scenario"
      vm_initramfs "$probe/initrd" -- "$probe/scenario=/scenario"
      if timeout 20 qemu-system-x86_64 -accel kvm -cpu host -m 512 -smp 1 -nographic -no-reboot \
           -kernel "$vm_kernel" -initrd "$probe/initrd" \
           -append "console=ttyS0 panic=-1 quiet" </dev/null 2>&1 | grep -q vm-probe-ok; then
        vm_accel=kvm
      fi
      rm -rf "$probe"
    fi
  fi
  echo "$vm_accel"
}

# The guest's console is LOG; each DISK is a raw image, /dev/vda on.
vm_boot() {  # initramfs log disk...
  local initrd=$1 log=$2 disk accel
  shift 2
  accel=$(vm_accelerator)
  local args=(-m "${VM_MEMORY:-1024}" -smp "${VM_CPUS:-2}" -nographic -no-reboot
              -kernel "$vm_kernel" -initrd "$initrd"
              -append "console=ttyS0 panic=-1 quiet loglevel=4")
  if [ "$accel" = kvm ]; then args+=(-accel kvm -cpu host); else args+=(-accel tcg,thread=multi -cpu max); fi
  for disk in "$@"; do args+=(-drive "file=$disk,format=raw,if=virtio,cache=unsafe"); done
  timeout "${VM_TIMEOUT:-900}" qemu-system-x86_64 "${args[@]}" </dev/null >"$log" 2>&1 || true
  tr -d '\r' < "$log" > "$log.tmp" && mv "$log.tmp" "$log"
  grep -q '^vm-scenario-done$' "$log"
}
