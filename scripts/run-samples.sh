#!/bin/bash
# Builds corvex, writes a fresh copy of the sample tables, checks them, fixes
# them (backups beside them, extra bytes cut) and checks them again: prints
# each list and exit status, and the fix run's log.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" build || exit 1
# Only the command line: the window, the tests and the benchmark need more
# than the build set-up installs.
cmake -S "$root" -B "$root/build-run" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_BUILD_TESTS=OFF \
  -DCORVEX_BUILD_BENCH=OFF -DCORVEX_GUI=OFF -DCORVEX_MAN_PAGES=OFF > /dev/null || exit 1
cmake --build "$root/build-run" -j "$(nproc)" --target corvex corvex_samples > /dev/null || exit 1
work="$root/out/samples-run"
rm -rf "$work"
mkdir -p "$work/samples"
"$root/build-run/corvex_samples" "$work/samples" || exit 1
cd "$work"
pw="$root/samples/passwords.txt"
mkdir -p backups
run() {
  echo "== corvex $*"
  "$root/build-run/corvex" "$@" < /dev/null
  echo "== exit status $?"
}
run check --password-file "$pw" "$@" samples
run fix --password-file "$pw" --backup-dir backups --truncate --log fix.log "$@" samples
run check --password-file "$pw" "$@" samples
echo "== backups in $work/backups:"
ls backups
echo "== $work/fix.log (the fix run: its check pass, then its fixes)"
tr -d '\r' < fix.log
