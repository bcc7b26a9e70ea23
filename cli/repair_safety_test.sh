#!/bin/sh
# End-to-end: `fix --dry-run` changes no file and says what the fix would
# do; `fix --undo-file` and `undo` give the files back byte for byte.
# Usage: repair_safety_test.sh CORVEX CORVEX_SAMPLES PASSWORDS
set -eu
corvex=$1
samples=$2
passwords=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
exec < /dev/null
fail() { echo "FAIL: $*"; exit 1; }
prints() { (cd "$1" && sha256sum -- * | sort); }
without_date() { grep -av '^Started on ' "$1"; }
"$samples" dry > /dev/null
"$samples" real > /dev/null
prints dry > dry.before

# The dry run gives the real fix's list, exit status and log, and changes nothing.
status=0
"$corvex" fix --dry-run --truncate --password-file "$passwords" --log dry.log dry \
  > dry.list 2> dry.err || status=$?
prints dry > dry.after
cmp -s dry.before dry.after || fail "the dry run changed files: $(diff dry.before dry.after)"
grep -q '^corvex: dry run: .*counters.kvf: [0-9]* bytes would change$' dry.err ||
  fail "no summary line on stderr: $(cat dry.err)"
real_status=0
"$corvex" fix --no-backup --truncate --password-file "$passwords" --log real.log real \
  > real.list 2> real.err || real_status=$?
[ "$status" -eq "$real_status" ] || fail "dry run exit $status, real fix $real_status"
cmp -s dry.list real.list || fail "lists differ: $(diff dry.list real.list)"
without_date dry.log | sed 's#/dry/#/X/#; s#dry/#X/#' > dry.cmp
without_date real.log | sed 's#/real/#/X/#; s#real/#X/#' > real.cmp
cmp -s dry.cmp real.cmp || fail "logs differ: $(diff dry.cmp real.cmp)"

# --changes: to a file, or to stdout after the list; no backup option needed
# off a terminal.
changes_status=0
"$corvex" fix --dry-run --truncate --password-file "$passwords" --changes changes.txt dry \
  > /dev/null 2> err.txt || changes_status=$?
[ "$changes_status" -eq "$status" ] || fail "--changes FILE gave $changes_status, expected $status"
head -n 1 changes.txt | grep -qx 'corvex change list' || fail "changes file: $(cat changes.txt)"
grep -q ' record [0-9]* deleted byte: ' changes.txt || fail "no record line: $(cat changes.txt)"
grep -q 'bytes would change' err.txt && fail "summary printed beside --changes"
"$corvex" fix --dry-run --truncate --password-file "$passwords" --changes - dry \
  > both.txt 2> /dev/null || true
head -n "$(wc -l < dry.list)" both.txt | cmp -s - dry.list || fail "list not first on stdout"
tail -n +"$(($(wc -l < dry.list) + 1))" both.txt | cmp -s - changes.txt ||
  fail "change list on stdout differs from --changes FILE"
prints dry > dry.after
cmp -s dry.before dry.after || fail "a dry run with --changes changed files"
# A change list that cannot be written is no success: on a table whose dry
# run exits 1, a file that cannot be created or a write error of the file's
# last flush or of stdout adds 8.
mkdir one
cp dry/Pending.KVF one/
for target in "/dev/full:No space left on device" "-:No space left on device" \
  "nosuch/changes.txt:No such file or directory"; do
  reason=${target#*:}
  target=${target%%:*}
  full_status=0
  "$corvex" fix --dry-run --changes "$target" one > /dev/full 2> err.txt || full_status=$?
  [ "$full_status" -eq 9 ] || fail "--changes $target gave $full_status"
  grep -q "^corvex: cannot write the change list to '$target': $reason" err.txt ||
    fail "--changes $target: $(cat err.txt)"
  grep -q "^corvex: cannot write the list to stdout: No space left on device" err.txt ||
    fail "the list on a full device: $(cat err.txt)"
done
# Written, the change list adds nothing to the status: 0 where every table
# is valid.
mkdir valid
cp dry/Customers.kvf valid/
full_status=0
"$corvex" fix --dry-run --changes valid.changes valid > /dev/null 2>&1 || full_status=$?
[ "$full_status" -eq 0 ] || fail "--changes on valid tables gave $full_status"

# Undo after a complete fix; a second undo changes nothing and succeeds.
"$samples" undo > /dev/null
prints undo > undo.before
(umask 022 && "$corvex" fix --undo-file fix.undo --no-backup --truncate \
  --password-file "$passwords" undo > /dev/null 2>&1) || true
prints undo > undo.fixed
cmp -s undo.before undo.fixed && fail "the fix changed nothing to undo"
[ "$(stat -c %a fix.undo)" = 600 ] || fail "the journal's mode is $(stat -c %a fix.undo)"
# The journal names the files by absolute paths: undo works from anywhere.
mkdir elsewhere
for round in 1 2; do
  status=0
  (cd elsewhere && "$corvex" undo ../fix.undo) > undo.out 2> undo.err || status=$?
  [ "$status" -eq 0 ] || fail "undo round $round: exit $status: $(cat undo.err)"
  prints undo > undo.after
  cmp -s undo.before undo.after || fail "undo round $round: $(diff undo.before undo.after)"
done

# A journal that exists is never reused; a missing one is a usage error.
status=0
"$corvex" fix --undo-file fix.undo --no-backup undo > /dev/null 2>&1 || status=$?
[ "$status" -eq 16 ] || fail "an existing --undo-file gave $status, expected 16"
status=0
"$corvex" undo missing.undo > /dev/null 2>&1 || status=$?
[ "$status" -eq 16 ] || fail "undo of a missing journal gave $status, expected 16"

# Undo trusts only the user's own journal, writable by no one else, and
# touches no table reached through a link; refused, it changes nothing.
"$corvex" fix --undo-file trust.undo --no-backup --truncate --password-file "$passwords" undo \
  > /dev/null 2>&1 || true
prints undo > undo.fixed
chmod g+w trust.undo
status=0
"$corvex" undo trust.undo > /dev/null 2> undo.err || status=$?
[ "$status" -eq 8 ] || fail "undo of a group-writable journal gave $status, expected 8"
grep -q "can be written by its group or others" undo.err || fail "$(cat undo.err)"
chmod 600 trust.undo
ln -s trust.undo link.undo
status=0
"$corvex" undo link.undo > /dev/null 2> undo.err || status=$?
[ "$status" -eq 8 ] || fail "undo through a link to the journal gave $status, expected 8"
mv undo/Pending.KVF real.kvf
ln -s ../real.kvf undo/Pending.KVF
status=0
"$corvex" undo trust.undo > /dev/null 2> undo.err || status=$?
[ "$status" -eq 8 ] || fail "undo of a table reached by a link gave $status, expected 8"
rm undo/Pending.KVF
mv real.kvf undo/Pending.KVF
prints undo > undo.after
cmp -s undo.fixed undo.after || fail "a refused undo changed files"
"$corvex" undo trust.undo > /dev/null 2>&1 || fail "undo of a trusted journal failed"
# A journal in the table directory could be changed by the directory's
# owner before an administrator's undo.
status=0
"$corvex" fix --undo-file undo/sub/../in.undo --no-backup undo > /dev/null 2> undo.err ||
  status=$?
[ "$status" -eq 16 ] || fail "--undo-file inside DIR gave $status, expected 16"
grep -q "lies in the table directory" undo.err || fail "$(cat undo.err)"
[ ! -e undo/in.undo ] || fail "--undo-file inside DIR was created"

# A table changed after the fix: undo refuses and changes nothing.
"$corvex" fix --undo-file again.undo --no-backup --truncate --password-file "$passwords" undo \
  > /dev/null 2>&1 || true
# (a byte of the header's signature, which no fix writes)
printf 'Z' | dd of=undo/Pending.KVF bs=1 seek=1 conv=notrunc 2> /dev/null
prints undo > undo.changed
status=0
"$corvex" undo again.undo > /dev/null 2> undo.err || status=$?
[ "$status" -eq 8 ] || fail "undo after a later change gave $status, expected 8"
[ -s undo.err ] || fail "undo refused without a reason"
prints undo > undo.after
cmp -s undo.changed undo.after || fail "a refused undo changed files"
echo "repair safety end-to-end: ok"
