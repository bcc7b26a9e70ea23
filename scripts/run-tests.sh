#!/bin/bash
# Builds everything and runs every test, once plainly and once under
# AddressSanitizer and UndefinedBehaviorSanitizer; the Debian packages are
# built and checked from the plain build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
jobs=$(nproc)
for variant in plain asan; do
  dir="$root/build-ci-$variant"
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  [ "$variant" = asan ] && flags+=(-DCORVEX_SANITIZE=ON -DCORVEX_BUILD_BENCH=OFF)
  echo "== $variant build"
  cmake -S "$root" -B "$dir" "${flags[@]}" > /dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $variant tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
  if [ "$variant" = plain ]; then
    echo "== Debian packages"
    bash "$root/packaging/package_test.sh" "$dir"
  fi
done
echo "== all tests passed"
