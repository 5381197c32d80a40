#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks it:
# it holds exactly what `cmake --install` installs, the manual page and the
# changelog compressed, the program stripped, the changelog's latest entry
# for the project's version, and the unpacked program works. Runs lintian on
# it where lintian is installed (it fails on any error or warning), and
# checks that the uninstall target removes what `cmake --install` put in
# place.
set -euo pipefail
build=${1:?usage: package_test.sh BUILD_DIRECTORY}
scratch=$(mktemp -d)
# The staged install below rewrites the build's install manifest, which the
# uninstall target reads: the one of a real install is put back at the end.
manifest=$build/install_manifest.txt
[ ! -e "$manifest" ] || cp "$manifest" "$scratch/manifest"
restore() {
  if [ -e "$scratch/manifest" ]; then cp "$scratch/manifest" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$scratch"
}
trap restore EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
package=$(ls "$build"/rewrite_"$version"_*.deb)
echo "package: $(basename "$package")"
dpkg-deb -I "$package" | grep -E '^ (Package|Version|Section|Maintainer|Depends|Architecture):' || true
[ "$(dpkg-deb -f "$package" Section)" = utils ] || fail "section is not utils"

dpkg-deb -x "$package" "$scratch/root"
DESTDIR="$scratch/installed" cmake --install "$build" --prefix /usr >/dev/null
(cd "$scratch/root" && find . -type f | sort) > "$scratch/packaged"
(cd "$scratch/installed" && find . -type f | sort) > "$scratch/expected"
diff -u "$scratch/expected" "$scratch/packaged" || fail "package contents differ"
for file in ./usr/bin/rewrite ./usr/share/man/man1/rewrite.1.gz ./usr/share/doc/rewrite/README.md \
            ./usr/bin/rewrite-tree ./usr/share/man/man1/rewrite-tree.1.gz \
            ./usr/share/doc/rewrite/changelog.gz ./usr/share/doc/rewrite/copyright; do
  grep -qx "$file" "$scratch/packaged" || fail "the package lacks $file"
done

root=$scratch/root/usr
gzip -t "$root/share/man/man1/rewrite.1.gz" "$root/share/man/man1/rewrite-tree.1.gz" \
  "$root/share/doc/rewrite/changelog.gz"
for program in rewrite rewrite-tree; do
  ! readelf -SW "$root/bin/$program" | grep -q ' \.symtab ' || fail "the packaged $program is not stripped"
done
latest=$(gzip -dc "$root/share/doc/rewrite/changelog.gz" | sed -n '1s/^rewrite (\([^)]*\)).*/\1/p')
[ "$latest" = "$version" ] || fail "the changelog's latest entry is for ${latest:-no version}, the project is $version"
grep -q '^License: Expat' "$root/share/doc/rewrite/copyright" || fail "the copyright file names no licence"

printf 'HEADER01\r\n42\r\nABCDEFGHIJ\r\n' > "$scratch/file.txt"
"$root/bin/rewrite" "$scratch/file.txt"
[ "$(cat "$scratch/file.txt")" = "$(printf 'HEADER01\r\n42\r\nABC"DEFGHIJ"\r\n')" ] || fail "unpacked program did not rewrite"
mkdir "$scratch/tree"
printf 'HEADER01\r\n42\r\nABCDEFGHIJ\r\n' > "$scratch/tree/file.txt"
"$root/bin/rewrite-tree" -q "$scratch/tree" || fail "unpacked rewrite-tree failed"
cmp -s "$scratch/file.txt" "$scratch/tree/file.txt" || fail "unpacked rewrite-tree did not rewrite"
echo "package: contents as installed, compressed and stripped, unpacked program works"

if command -v lintian >/dev/null; then
  # Lintian warns that it runs as root, which CI does; that line is noise.
  lintian --fail-on error,warning "$package" 2> >(grep -v 'running with root privileges' >&2) \
    || fail "lintian found errors or warnings"
  echo "package: lintian finds no error or warning"
else
  echo "package: lintian is not installed, its checks are skipped"
fi

DESTDIR="$scratch/installed" cmake --build "$build" --target uninstall >/dev/null
left=$(cd "$scratch/installed" && find . -type f)
[ -z "$left" ] || fail "uninstall left: $left"
echo "package: the uninstall target removes every installed file"
