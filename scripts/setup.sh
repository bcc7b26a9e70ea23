#!/bin/bash
# Installs the Debian packages that are missing (as root).
#   setup.sh build   what building and running `corvex` needs, nothing more
#   setup.sh         everything the tests, the window, the packaging and the
#                    Windows build need besides (the test command's set-up)
# The Windows build needs mingw-w64 (the -posix thread model), GoogleTest's
# sources, Wine to run its tests (the wine package gives the `wine` command,
# wine64 the 64-bit loader) and zip. The full set-up also generates the
# decimal-comma locale the window's locale test runs under. debootstrap makes
# the bare root the first command is proven on (scripts/fresh-root-test.sh).
set -euo pipefail
build_packages=(cmake make g++ libcli11-dev nlohmann-json3-dev)
test_packages=(python3 python3-jsonschema libgtest-dev debootstrap
  clang libclang-rt-dev clang-format clang-tools util-linux bsdutils
  scdoc man-db groff-base dpkg-dev file lintian
  qt6-base-dev xvfb xauth imagemagick fonts-dejavu-core fonts-liberation2 locales
  g++-mingw-w64-x86-64-posix googletest wine wine64 zip unzip)
packages=("${build_packages[@]}")
[ "${1:-all}" = build ] || packages+=("${test_packages[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ "${1:-all}" = build ] && exit 0
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf-\?8'; then
  sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen > /dev/null
fi
