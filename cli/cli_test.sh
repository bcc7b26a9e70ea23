#!/bin/sh
# End-to-end run of `corvex check` on freshly written samples.
# Usage: cli_test.sh CORVEX CORVEX_SAMPLES
set -eu
corvex=$1
samples=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tables"
"$samples" "$work/tables"
cd "$work"
status=0
"$corvex" check tables > list.txt 2> err.txt || status=$?
fail() { echo "FAIL: $*"; echo "--- list"; cat list.txt; echo "--- log"; cat corvex.log; exit 1; }
[ "$status" -eq 12 ] || fail "exit status $status, expected 12"
grep -qx '  VALID     CUSTOMERS.KVF' list.txt || fail "CUSTOMERS.KVF not valid"
grep -qx '\* TORN.KVF' list.txt || fail "TORN.KVF not selected"
grep -qx '  INVALID KVF NOTES.KVF' list.txt || fail "NOTES.KVF not invalid"
head -c 35 corvex.log | grep -q '^Ovindrale Table Repair Utility ver' || fail "log header"
"$corvex" check --log-limit 10 --log small.log tables > /dev/null || true
[ "$(cat small.log)" = "Ovindrale " ] || fail "log limit 10"
status=0
"$corvex" check --log-limit 12x tables > /dev/null 2>&1 || status=$?
[ "$status" -eq 16 ] || fail "bad --log-limit gave $status"
status=0
"$corvex" check "$work/missing" > /dev/null 2>&1 || status=$?
[ "$status" -eq 16 ] || fail "missing DIR gave $status"
[ "$("$corvex" --version)" = "corvex 1.6" ] || fail "version"
"$corvex" check --json tables > list.json || true
grep -q '"entry": "VALID     CUSTOMERS.KVF"' list.json || fail "json entry"
grep -q '"verdict": null' list.json || fail "json bare verdict"
status=0
"$corvex" check --log "$work/no/such/dir/x.log" tables > /dev/null 2> err.txt || status=$?
[ $((status & 8)) -eq 8 ] || fail "uncreatable log gave $status"
grep -q "Unable to create logfile '$work/no/such/dir/x.log'" err.txt || fail "log failure message"
mkdir empty
status=0
"$corvex" check empty > empty.txt || status=$?
[ "$status" -eq 0 ] && [ ! -s empty.txt ] || fail "empty directory gave $status"
echo "cli end-to-end: ok"
