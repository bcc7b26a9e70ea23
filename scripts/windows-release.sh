#!/bin/bash
# Builds corvex.exe for 64-bit Windows (statically linked, stripped) and
# packs it with the README and the samples into
# out/corvex-VERSION-windows-x64.zip. Needs what scripts/setup.sh installs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-windows-release"
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCORVEX_BUILD_TESTS=OFF -DCORVEX_BUILD_BENCH=OFF > /dev/null
cmake --build "$dir" -j "$(nproc)" --target corvex corvex_samples > /dev/null
version=$(sed -n 's/^project(corvex VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name="corvex-$version-windows-x64"
stage="$dir/$name"
rm -rf "$stage" && mkdir -p "$stage/samples"
x86_64-w64-mingw32-strip -o "$stage/corvex.exe" "$dir/corvex.exe"
# The samples as corvex.exe would find them: written by the Windows build.
export WINEDEBUG=-all WINEPREFIX="$dir/wineprefix"
[ -d "$WINEPREFIX" ] || wineboot -i > /dev/null 2>&1
(cd "$stage" && wine "$dir/corvex_samples.exe" samples > /dev/null)
cp "$root/samples/passwords.txt" "$stage/samples/"
# Windows line ends for the texts a user opens in Notepad.
sed 's/$/\r/' "$root/README.md" > "$stage/README.txt"
sed -i 's/$/\r/' "$stage/samples/passwords.txt"
mkdir -p "$root/out"
rm -f "$root/out/$name.zip"
(cd "$dir" && TZ=UTC zip -q -X -r "$root/out/$name.zip" "$name")
echo "$root/out/$name.zip"
unzip -l "$root/out/$name.zip"
