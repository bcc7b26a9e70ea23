#!/bin/bash
# Installs the Debian packages the build, its tests and the packaging need,
# only those missing (as root), and generates the decimal-comma locale the
# window's locale test runs under. The Windows build needs mingw-w64 (the
# -posix thread model), GoogleTest's sources, Wine to run its tests (the
# wine package gives the `wine` command, wine64 the 64-bit loader) and zip.
set -euo pipefail
packages=(cmake make g++ python3 python3-jsonschema libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  nlohmann-json3-dev clang libclang-rt-dev util-linux bsdutils
  scdoc man-db groff-base dpkg-dev file lintian
  qt6-base-dev xvfb xauth imagemagick fonts-dejavu-core fonts-liberation2 locales
  g++-mingw-w64-x86-64-posix googletest wine wine64 zip unzip)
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
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf-\?8'; then
  sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen > /dev/null
fi
