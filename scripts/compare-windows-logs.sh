#!/bin/bash
# Checks, fixes and checks again the samples with the Linux build's corvex
# and, under Wine, the Windows build's corvex.exe, and compares what each
# run gives: exit status, list, log and backups must be the same bytes, but
# for the log's start date and the separator in paths.
# Usage: compare-windows-logs.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$windows/wineprefix}
[ -d "$WINEPREFIX" ] || wineboot -i > /dev/null 2>&1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$linux/corvex_samples" "$work/fresh" > /dev/null
cp "$root/samples/passwords.txt" "$work/passwords.txt"
for system in linux windows; do
  mkdir "$work/$system"
  cp -r "$work/fresh" "$work/$system/samples"
  mkdir "$work/$system/backups"
done
run() {
  local system=$1 name=$2
  shift 2
  local status=0
  if [ "$system" = linux ]; then
    (cd "$work/$system" && "$linux/corvex" "$@" < /dev/null > "$name.list" 2> "$name.err") ||
      status=$?
  else
    (cd "$work/$system" && wine "$windows/corvex.exe" "$@" < /dev/null > "$name.list" \
      2> "$name.err") || status=$?
  fi
  echo "$status" > "$work/$system/$name.status"
}
for system in linux windows; do
  run "$system" 1-check check --password-file ../passwords.txt --log 1-check.log samples
  run "$system" 2-fix fix --password-file ../passwords.txt --backup-dir backups --truncate \
    --log 2-fix.log samples
  run "$system" 3-check check --password-file ../passwords.txt --log 3-check.log samples
done
# The start date's line, and in the Windows logs the separator.
normal() { sed -e "s/^Started on .*$(printf '\r')\$/Started on DATE$(printf '\r')/" "$@"; }
failed=0
for name in 1-check 2-fix 3-check; do
  for part in status list err; do
    if ! cmp -s "$work/linux/$name.$part" "$work/windows/$name.$part"; then
      echo "DIFFERENT: $name.$part"
      diff "$work/linux/$name.$part" "$work/windows/$name.$part" | head -20 || true
      failed=1
    fi
  done
  normal "$work/linux/$name.log" > "$work/linux.log"
  normal -e 's|\\|/|g' "$work/windows/$name.log" > "$work/windows.log"
  if cmp -s "$work/linux.log" "$work/windows.log"; then
    echo "same: $name.log ($(wc -l < "$work/linux.log") lines; exit $(cat "$work/linux/$name.status"))"
  else
    echo "DIFFERENT: $name.log"
    diff "$work/linux.log" "$work/windows.log" | head -20 || true
    failed=1
  fi
  # The comparison would prove nothing if the Windows log had no path in it.
  grep -q 'samples\\' "$work/windows/$name.log" || { echo "no Windows path in $name.log"; failed=1; }
done
if diff -r "$work/linux/backups" "$work/windows/backups" > /dev/null &&
  diff -r "$work/linux/samples" "$work/windows/samples" > /dev/null; then
  echo "same: backups and fixed samples ($(ls "$work/linux/backups" | wc -l) backups)"
else
  echo "DIFFERENT: backups or fixed samples"
  failed=1
fi
[ "$failed" -eq 0 ] && echo "Linux and Windows runs agree"
exit "$failed"
