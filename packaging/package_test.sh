#!/bin/bash
# Builds the Debian packages from a finished build, checks them with
# dpkg-deb and lintian, unpacks the command line's package into a scratch
# root and runs the installed corvex on the installed samples; the installed
# man pages render without warnings.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$build/packages"
(cd "$build" && cpack -G DEB > cpack.log 2>&1) || { cat "$build/cpack.log"; fail "cpack"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
cli=$build/packages/corvex_${version}_amd64.deb
[ -f "$cli" ] || fail "no $cli; cpack made: $(ls "$build/packages")"
debs=("$build"/packages/*.deb)

for deb in "${debs[@]}"; do
  dpkg-deb --info "$deb" > /dev/null || fail "dpkg-deb --info $deb"
done
depends=$(dpkg-deb -f "$cli" Depends)
echo "corvex Depends: $depends"
# The command line pulls in no GUI library, and the shared libraries it links are named.
! echo "$depends" | grep -qi 'qt\|libx11\|libgl\|wayland' || fail "corvex depends on a GUI library"
echo "$depends" | grep -q 'libc6' || fail "corvex Depends lacks libc6: shlibdeps not run?"
gui=$build/packages/corvex-gui_${version}_amd64.deb
if [ -f "$gui" ]; then
  gui_depends=$(dpkg-deb -f "$gui" Depends)
  echo "corvex-gui Depends: $gui_depends"
  echo "$gui_depends" | grep -q "corvex (= $version)" || fail "corvex-gui does not depend on corvex $version"
  echo "$gui_depends" | grep -q 'libqt6widgets6' || fail "corvex-gui Depends lacks Qt Widgets"
fi

# Errors fail; warnings are listed in the packaging notes of docs/development.md.
report=$(lintian --fail-on error "${debs[@]}" 2>&1) || { echo "$report"; fail "lintian found errors"; }
echo "$report" | grep -v '^running with root privileges' || true

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for deb in "${debs[@]}"; do dpkg -x "$deb" "$root/install"; done
bin=$root/install/usr/bin/corvex
examples=$root/install/usr/share/doc/corvex/examples
[ "$("$bin" --version)" = "corvex $version" ] || fail "installed corvex --version: $("$bin" --version)"
[ -f "$root/install/usr/share/bash-completion/completions/corvex" ] || fail "no bash completion"
# Every document the README and the man page point to travels with the package.
for doc in README.md "$here"/../docs/*.md "$here"/../docs/*.json; do
  [ -f "$root/install/usr/share/doc/corvex/${doc##*/}" ] || fail "the package lacks ${doc##*/}"
done
"$here/man_render_test.sh" "$root"/install/usr/share/man/man1/*.1.gz

cp -r "$examples/samples" "$root/tables"
cd "$root"
status=0
"$bin" check tables < /dev/null > list.txt || status=$?
[ "$status" -eq 12 ] || fail "installed corvex check on the samples gave $status, expected 12"
grep -qx '  VALID     CUSTOMERS.KVF' list.txt || fail "CUSTOMERS.KVF not valid"
grep -qx '\* TORN.KVF' list.txt || fail "TORN.KVF not selected"
grep -qx '  ENCRYPTED SECRET.KVF' list.txt || fail "SECRET.KVF not skipped without its password"
status=0
"$bin" check --password-file "$examples/passwords.txt" tables < /dev/null > list.txt || status=$?
[ "$status" -eq 12 ] || fail "installed corvex check with the passwords gave $status"
grep -qx '\* SEALED.KVF' list.txt || fail "SEALED.KVF not selected with its password"
grep -q '^Ovindrale Table Repair Utility ver '"$version" corvex.log || fail "log header"
echo "packages: ok (${debs[*]##*/})"
