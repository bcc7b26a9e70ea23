#!/bin/sh
# End-to-end salvage: every sample table comes out byte for byte (a torn one
# without its trailing part, a file that is no table is refused), the sources
# are untouched, and every reason not to write (an output that exists, OUTDIR
# among the sources, two sources giving one name) stops the run with 16
# before anything is written.
# Usage: salvage_test.sh CORVEX CORVEX_SAMPLES PASSWORDS
set -eu
corvex=$1
samples=$2
passwords=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
exec < /dev/null
fail() { echo "FAIL: $*"; exit 1; }
run() {
  status=0
  "$corvex" "$@" > out.txt 2> err.txt || status=$?
}
"$samples" s > /dev/null
cp -r s before

run salvage --password-file "$passwords" --log salvage.log --out o s
[ "$status" = 12 ] || fail "samples: exit $status, expected 12 (a trailing part, a refusal)"
diff -r s before > /dev/null || fail "a source changed"
for f in s/*; do
  name=$(basename "$f")
  case $name in
    notes.kvf) [ ! -e "o/$name" ] || fail "notes.kvf was written" ;;
    torn.kvf)
      size=$(($(stat -c %s "$f") - 7))
      head -c "$size" "$f" | cmp -s - "o/$name" || fail "torn.kvf: not its whole records" ;;
    *) cmp -s "$f" "o/$name" || fail "$name: not copied byte for byte" ;;
  esac
done
grep -q '^NOT SALVAGED notes.kvf: field headers lost; give --template$' out.txt ||
  fail "notes.kvf: $(cat out.txt)"
grep -q '^SALVAGED     torn.kvf  10 of 11 records$' out.txt || fail "torn.kvf: $(cat out.txt)"
grep -q 'Salvage of s/Orders.kvf' salvage.log || fail "no log block for Orders.kvf"
[ -z "$(ls o | grep -v -e '\.kvf$' -e '\.kvb$' -e '\.KVF$' -e '\.KVB$')" ] ||
  fail "temporary files left: $(ls o)"

# Each refusal comes before anything is written.
snapshot() { ls -lA --time-style=full-iso o; }
snapshot > o.before
check_refused() {
  [ "$status" = 16 ] || fail "$1: exit $status, expected 16"
  grep -q "$2" err.txt || fail "$1: $(cat err.txt)"
  snapshot | cmp -s - o.before || fail "$1: OUTDIR changed"
}
cp s/Customers.kvf lone.kvf
run salvage --log x.log --out o lone.kvf s/Orders.kvf
check_refused "existing output" "exists: salvage never replaces a file"
[ ! -e x.log ] || fail "existing output: the log was written"
run salvage --log x.log --out s s/Customers.kvf
check_refused "OUTDIR a source" "is a source directory"
mkdir twin
cp s/Customers.kvf twin/customers.KVF
run salvage --log x.log --out fresh s/Customers.kvf twin/customers.KVF
[ "$status" = 16 ] || fail "one output name twice: exit $status"
[ ! -e fresh ] || fail "one output name twice: OUTDIR was made"
echo "salvage end to end: ok"
