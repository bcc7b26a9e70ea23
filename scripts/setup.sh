#!/bin/bash
# Installs the Debian packages the build, its tests and the packaging need,
# only those missing (as root).
set -euo pipefail
packages=(cmake make g++ python3 libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  nlohmann-json3-dev clang libclang-rt-dev util-linux bsdutils
  scdoc man-db groff-base dpkg-dev file lintian)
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
