#!/bin/bash
# Builds corvex, writes a fresh copy of the sample tables and checks them:
# prints the list, the exit status and the log.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" || exit 1
cmake -S "$root" -B "$root/build-run" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_BUILD_TESTS=OFF \
  > /dev/null || exit 1
cmake --build "$root/build-run" -j "$(nproc)" --target corvex corvex_samples > /dev/null || exit 1
work="$root/out/samples-run"
rm -rf "$work"
mkdir -p "$work/samples"
"$root/build-run/corvex_samples" "$work/samples" || exit 1
cd "$work"
echo "== corvex check --password-file passwords.txt $* samples"
"$root/build-run/corvex" check --password-file "$root/samples/passwords.txt" "$@" samples < /dev/null
echo "== exit status $?"
echo "== $work/corvex.log"
tr -d '\r' < corvex.log
