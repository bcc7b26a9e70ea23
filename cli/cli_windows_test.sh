#!/bin/sh
# End-to-end run of corvex.exe under Wine on freshly written samples: the
# parts of cli_test.sh that do not depend on POSIX (FIFOs, permissions,
# terminals), with Windows paths in the logs.
# Usage: cli_windows_test.sh CORVEX_EXE CORVEX_SAMPLES_EXE
set -eu
corvex_exe=$1
samples_exe=$2
export WINEDEBUG=${WINEDEBUG:--all}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corvex() { wine "$corvex_exe" "$@"; }
samples() { wine "$samples_exe" "$@"; }
mkdir "$work/tables"
cd "$work"
samples tables > /dev/null
status=0
exec < /dev/null
corvex check tables > list.txt 2> err.txt || status=$?
fail() { echo "FAIL: $*"; echo "--- list"; cat list.txt; echo "--- err"; cat err.txt; exit 1; }
[ "$status" -eq 12 ] || fail "exit status $status, expected 12"
grep -qx '  VALID     CUSTOMERS.KVF' list.txt || fail "CUSTOMERS.KVF not valid"
grep -qx '\* TORN.KVF' list.txt || fail "TORN.KVF not selected"
grep -qx '  INVALID KVF NOTES.KVF' list.txt || fail "NOTES.KVF not invalid"
head -c 35 corvex.log | grep -q '^Ovindrale Table Repair Utility ver' || fail "log header"
grep -q '^\*\*\* Begin KVF Check on: tables\\CUSTOMERS.KVF \*\*\*' corvex.log ||
  fail "log path without a backslash"
corvex check --log-limit 10 --log small.log tables > /dev/null || true
[ "$(cat small.log)" = "Ovindrale " ] || fail "log limit 10"

# Passwords: skipped without, checked with them, refused when wrong.
mkdir enc
cp tables/Secret.kvf tables/Sealed.kvf enc/
status=0
corvex check enc > list.txt 2> err.txt || status=$?
[ "$status" -eq 8 ] || fail "encrypted without passwords gave $status, expected 8"
status=0
corvex check --password secret.kvf=Kestrel-42 --password SEALED.KVF=harrier7 enc \
  > list.txt 2> err.txt || status=$?
[ "$status" -eq 4 ] || fail "encrypted with passwords gave $status, expected 4"
grep -qx '  VALID     SECRET.KVF' list.txt || fail "SECRET.KVF not valid with its password"
status=0
corvex check --password SEALED.KVF=Harrier7 enc > list.txt 2> err.txt || status=$?
[ "$status" -eq 8 ] || fail "wrong password gave $status, expected 8"
grep -q "^     Invalid password for table 'SEALED.KVF'" corvex.log || fail "invalid password line"
printf 'sealed.kvf=wrong\r\n\r\nSealed.kvf=harrier7\r\nSECRET.KVF=Kestrel-42' > pw.txt
status=0
corvex check --password-file pw.txt enc > list.txt 2> err.txt || status=$?
[ "$status" -eq 4 ] || fail "--password-file gave $status, expected 4"
for bad in "--password-file missing.txt" "--password-file enc" "--password SECRET.KVF"; do
  status=0
  # shellcheck disable=SC2086
  corvex check $bad enc > /dev/null 2>&1 || status=$?
  [ "$status" -eq 16 ] || fail "$bad gave $status, expected 16"
done

# Exit 0 for a valid directory; the list is byte for byte that of Linux.
mkdir valid
cp tables/Customers.kvf tables/Orders.kvf tables/orders.kvb valid/
status=0
corvex check valid > list.txt || status=$?
[ "$status" -eq 0 ] || fail "all-valid directory gave $status"
printf '  VALID     CUSTOMERS.KVF\n  VALID     ORDERS.KVF\n' | cmp -s - list.txt || fail "all-valid list"
for limit in 4294967296 12x -1; do
  status=0
  corvex check --log-limit "$limit" valid > /dev/null 2>&1 || status=$?
  [ "$status" -eq 16 ] || fail "--log-limit '$limit' gave $status, expected 16"
done
status=0
corvex check missing > /dev/null 2>&1 || status=$?
[ "$status" -eq 16 ] || fail "missing DIR gave $status"
[ "$(corvex --version)" = "corvex 1.6" ] || fail "version"
corvex check --json tables > list.json || true
grep -q '"entry": "VALID     CUSTOMERS.KVF"' list.json || fail "json entry"
status=0
corvex check --log 'no\such\dir\x.log' valid > /dev/null 2> err.txt || status=$?
[ "$status" -eq 8 ] || fail "uncreatable log gave $status, expected 8"
grep -q "Unable to create logfile 'no.such.dir.x.log'.*(No such file or directory)$" err.txt ||
  fail "log failure message and its reason"
mkdir empty
status=0
corvex check empty > empty.txt || status=$?
[ "$status" -eq 0 ] && [ ! -s empty.txt ] || fail "empty directory gave $status"

# The log on stderr keeps its own line ends.
status=0
corvex check --log - valid > list.txt 2> err.txt || status=$?
[ "$status" -eq 0 ] || fail "--log - gave $status"
grep -q "^    CUSTOMERS.KVF passed KVF check.$(printf '\r')\$" err.txt || fail "--log - line ends"

# The log may not be a table or memo file, under its own name or another.
cp tables/Customers.kvf customers.before
ln tables/Customers.kvf hard.log
for log in tables/CUSTOMERS.KVF 'tables\orders.KVB' hard.log; do
  status=0
  corvex check --log "$log" tables > /dev/null 2> err.txt || status=$?
  [ "$status" -eq 16 ] || fail "--log $log gave $status, expected 16"
  cmp -s tables/Customers.kvf customers.before || fail "--log $log changed Customers.kvf"
done
grep -q "is the same file as 'tables.Customers.kvf'" err.txt || fail "hard link: $(cat err.txt)"

# Hidden files and directories are no tables (Wine shows dot files hidden).
mkdir odd odd/folder.kvf
cp tables/Customers.kvf odd/.hidden.kvf
cp tables/Customers.kvf odd/Shown.kvf
status=0
corvex check odd > list.txt 2> err.txt || status=$?
[ "$status" -eq 0 ] || fail "odd directory gave $status"
printf '  VALID     SHOWN.KVF\n' | cmp -s - list.txt || fail "hidden file listed"
grep -qx "corvex: 'folder.kvf' is not a regular file; left out" err.txt || fail "folder"

# Without a subcommand: no window program beside corvex.exe.
status=0
corvex > out.txt 2> err.txt || status=$?
[ "$status" -eq 16 ] || fail "no subcommand gave $status"
grep -q 'corvex-gui.exe is not installed' err.txt || fail "missing window reason: $(cat err.txt)"

# fix: every selected table checks valid afterwards; backups are numbered.
pw="$here/../samples/passwords.txt"
cp "$pw" passwords.txt
mkdir -p fixrun/backups
samples fixrun/tables > /dev/null
status=0
corvex fix --tables pending.kvf,torn.KVF --backup-dir fixrun/backups --no-truncate \
  fixrun/tables > fixed.txt 2> err.txt || status=$?
# Fixed; kept extra bytes still need fixing; NOTES.KVF is no table.
[ "$status" -eq 13 ] || fail "fix --tables gave $status, expected 13"
grep -qx '  FIXED       PENDING.KVF' fixed.txt || fail "PENDING.KVF not fixed"
grep -qx '\* TORN.KVF' fixed.txt || fail "TORN.KVF with its bytes kept not left selected"
[ -f fixrun/backups/PENDING.KVF.bak ] && [ -f fixrun/backups/TORN.KVF.bak ] || fail "backups"
[ "$(wc -c < fixrun/tables/torn.kvf)" -eq "$(wc -c < fixrun/backups/TORN.KVF.bak)" ] ||
  fail "--no-truncate cut TORN.KVF"
corvex fix --tables torn.kvf --backup-dir fixrun/backups fixrun/tables > /dev/null 2>&1 || true
[ -f fixrun/backups/TORN.KVF.bak.1 ] || fail "an existing backup was not kept"
for bad in "--tables NOSUCH.KVF --no-backup" "--truncate --no-truncate --no-backup" ""; do
  status=0
  # shellcheck disable=SC2086
  corvex fix $bad fixrun/tables > out.txt 2>&1 || status=$?
  [ "$status" -eq 16 ] || fail "fix $bad gave $status, expected 16"
done

# A dry run changes nothing and lists what the fix lists; an undo file and
# `corvex undo` give the fixed files back byte for byte.
prints() { (cd "$1" && sha256sum -- * | sort); }
samples dry > /dev/null
samples real > /dev/null
prints dry > dry.before
corvex fix --dry-run --truncate --password-file passwords.txt dry > dry.list 2> /dev/null || true
prints dry | cmp -s dry.before - || fail "the dry run changed files"
corvex fix --no-backup --truncate --password-file passwords.txt real > real.list 2> /dev/null ||
  true
cmp -s dry.list real.list || fail "dry run list: $(diff dry.list real.list)"
samples undo > /dev/null
prints undo > undo.before
corvex fix --undo-file fix.undo --no-backup --truncate --password-file passwords.txt undo \
  > /dev/null 2>&1 || true
prints undo | cmp -s undo.before - && fail "the fix changed nothing to undo"
status=0
corvex undo fix.undo > /dev/null 2> err.txt || status=$?
[ "$status" -eq 0 ] || fail "undo gave $status"
prints undo | cmp -s undo.before - || fail "undo left other bytes"

# The list and log of the samples' check and fix: byte for byte as recorded
# on Linux, but for the start date and the separator in paths.
rm -rf golden && samples golden > /dev/null
for command in check fix; do
  status=0
  # shellcheck disable=SC2046
  corvex $command $([ $command = fix ] && echo --no-backup --truncate) \
    --password-file passwords.txt golden > list.txt 2> /dev/null || status=$?
  [ "$status" -eq "$([ $command = fix ] && echo 9 || echo 12)" ] || fail "golden $command: $status"
  cmp -s list.txt "$here/testdata/samples-$command.list" || fail "golden $command list"
  sed -e "s/^Started on .*$(printf '\r')\$/Started on DATE$(printf '\r')/" -e 's|\\|/|g' \
    corvex.log > log.txt
  cmp -s log.txt "$here/testdata/samples-$command.log" ||
    fail "golden $command log: $(diff log.txt "$here/testdata/samples-$command.log" | head)"
done
echo "cli end-to-end under Wine: ok"
