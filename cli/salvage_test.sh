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
# OUTDIR is resolved before anything is made: inside a source directory,
# the directory of a source or template file, however spelled, is refused
# and nothing is created.
mkdir tpl
cp s/Customers.kvf tpl/old.kvf
ln -s s s-link
while IFS='|' read -r what out sources; do
  # shellcheck disable=SC2086
  run salvage --log x.log --out "$out" $sources
  [ "$status" = 16 ] || fail "$what: exit $status, expected 16"
  grep -q "is a source directory\|lies inside the source directory" err.txt || fail "$what: $(cat err.txt)"
  [ ! -e s/sub ] && [ ! -e s/newdir ] && [ ! -e tpl/new ] || fail "$what: a directory was made"
  diff -r s before > /dev/null || fail "$what: a source changed"
done <<'EOF_CASES'
inside a source directory|s/sub|s
back out of a new directory|s/newdir/..|s/Orders.kvf
the directory of a source file|./s/|s/Orders.kvf
through a link|s-link/sub|s
the template's directory|tpl|--template tpl/old.kvf s/Orders.kvf
a new directory backing out to the template's|tpl/new/..|--template tpl/old.kvf s/Orders.kvf
EOF_CASES
[ ! -e x.log ] || fail "refused OUTDIR: the log was written"
mkdir twin
cp s/Customers.kvf twin/customers.KVF
run salvage --log x.log --out fresh s/Customers.kvf twin/customers.KVF
[ "$status" = 16 ] || fail "one output name twice: exit $status"
[ ! -e fresh ] || fail "one output name twice: OUTDIR was made"
# A value the user gives is tested on the records and reported as given.
length=$(od -An -tu4 -j36 -N4 s/Orders.kvf | tr -d ' ')
run salvage --log x.log --json --record-length "$length" --out given s/Orders.kvf
[ "$status" = 0 ] || fail "--record-length $length: exit $status: $(cat out.txt err.txt)"
tr -d ' \n' < out.txt | grep -q '"source":"given"' || fail "--record-length: $(cat out.txt)"
cmp -s s/Orders.kvf given/Orders.kvf || fail "--record-length: not the same bytes"
run salvage --log x.log --record-length 3 --out wrong s/Orders.kvf
[ "$status" = 8 ] || fail "--record-length 3: exit $status"
grep -q '^NOT SALVAGED Orders.kvf: the given record length 3 does not fit the records: ' out.txt ||
  fail "--record-length 3: $(cat out.txt)"
for bad in 0 -1 x 4294967296; do
  run salvage --log x.log --record-length "$bad" --out never s/Orders.kvf
  [ "$status" = 16 ] && [ ! -e never ] || fail "--record-length $bad: exit $status"
  run salvage --log x.log --block-size "$bad" --out never s/Orders.kvf
  [ "$status" = 16 ] && [ ! -e never ] || fail "--block-size $bad: exit $status"
done
echo "salvage end to end: ok"
