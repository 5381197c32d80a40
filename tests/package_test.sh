#!/usr/bin/env bash
# Builds the Debian package from a configured build directory, unpacks it into
# a scratch root, runs the unpacked program on a file, and checks that the
# package holds exactly what `cmake --install` installs.
set -euo pipefail
build=${1:?usage: package_test.sh BUILD_DIRECTORY}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
package=$(ls "$build"/rewrite_"$version"_*.deb)
echo "package: $(basename "$package")"
dpkg-deb -I "$package" | grep -E '^ (Package|Version|Section|Maintainer|Depends|Architecture):' || true
[ "$(dpkg-deb -f "$package" Section)" = utils ] || { echo "FAIL: section is not utils"; exit 1; }

dpkg-deb -x "$package" "$scratch/root"
DESTDIR="$scratch/installed" cmake --install "$build" --prefix /usr >/dev/null
(cd "$scratch/root" && find . -type f | sort) > "$scratch/packaged"
(cd "$scratch/installed" && find . -type f | sort) > "$scratch/expected"
if ! diff -u "$scratch/expected" "$scratch/packaged"; then echo "FAIL: package contents differ"; exit 1; fi
grep -qx './usr/bin/rewrite' "$scratch/packaged"
grep -qx './usr/share/man/man1/rewrite.1' "$scratch/packaged"
grep -qx './usr/share/doc/rewrite/README.md' "$scratch/packaged"

printf 'HEADER01\r\n42\r\nABCDEFGHIJ\r\n' > "$scratch/file.txt"
"$scratch/root/usr/bin/rewrite" "$scratch/file.txt"
[ "$(cat "$scratch/file.txt")" = "$(printf 'HEADER01\r\n42\r\nABC"DEFGHIJ"\r\n')" ] || { echo "FAIL: unpacked program did not rewrite"; exit 1; }
echo "package: contents as installed, unpacked program works"
