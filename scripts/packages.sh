# Sourced by the scripts of this folder: finds what a command needs and is
# missing, and installs it on a Debian-like system (as root, or through
# sudo), saying what it installs before it does. Elsewhere, or without the
# right to install, it names the packages and stops.
#
#   need_command TOOL PACKAGE     PACKAGE is needed unless TOOL is on PATH
#   need_file PATH PACKAGE        PACKAGE is needed unless PATH exists
#   install_missing PURPOSE LOG   installs what is needed, apt-get's output in LOG

missing_packages=()

need_command() {
  command -v "$1" >/dev/null 2>&1 || need_package "$2"
}

need_file() {
  [ -e "$1" ] || need_package "$2"
}

need_package() {
  local package
  for package in "${missing_packages[@]}"; do [ "$package" = "$1" ] && return 0; done
  missing_packages+=("$1")
}

install_missing() {
  local purpose=$1 log=$2 as=() started
  [ ${#missing_packages[@]} -gt 0 ] || return 0
  local list="${missing_packages[*]}"
  if ! command -v apt-get >/dev/null 2>&1 || ! command -v dpkg >/dev/null 2>&1; then
    echo "${purpose^} needs what this system lacks. Its Debian package names are:" >&2
    echo "  $list" >&2
    echo "Install the same tools with this system's package manager, then run this again." >&2
    exit 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "${purpose^} needs these packages, and installing them needs root (sudo is not installed):" >&2
      echo "  apt-get install $list" >&2
      echo "Run that as root (or this script as root), then run this again." >&2
      exit 1
    fi
    as=(sudo)
  fi
  echo "Installing what $purpose needs: $list (apt-get${as:+ through sudo}; log: $log)"
  mkdir -p "$(dirname "$log")"
  started=$SECONDS
  # Waits for another apt-get to finish instead of failing on its lock.
  if ! { "${as[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=300 update &&
         "${as[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=300 \
           install --no-install-recommends "${missing_packages[@]}"; } </dev/null >"$log" 2>&1; then
    tail -n 15 "$log" >&2
    echo "Installing $list failed; apt-get's whole output is in $log" >&2
    exit 1
  fi
  echo "Installed $list in $((SECONDS - started)) s"
  missing_packages=()
}
