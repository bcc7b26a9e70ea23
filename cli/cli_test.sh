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
# stdin is never a terminal here, so encrypted tables without a password are skipped.
exec < /dev/null
"$corvex" check tables > list.txt 2> err.txt || status=$?
fail() { echo "FAIL: $*"; echo "--- list"; cat list.txt; echo "--- log"; cat corvex.log; exit 1; }
[ "$status" -eq 12 ] || fail "exit status $status, expected 12"
grep -qx '  VALID     CUSTOMERS.KVF' list.txt || fail "CUSTOMERS.KVF not valid"
grep -qx '\* TORN.KVF' list.txt || fail "TORN.KVF not selected"
grep -qx '  INVALID KVF NOTES.KVF' list.txt || fail "NOTES.KVF not invalid"
head -c 35 corvex.log | grep -q '^Ovindrale Table Repair Utility ver' || fail "log header"
# The log's date follows the user's locale (the set-up script generates this
# one).
if locale -a 2>/dev/null | grep -qix 'de_DE.utf-\?8'; then
  LC_ALL=de_DE.UTF-8 "$corvex" check --log de.log tables > /dev/null || true
  grep -aq "^Started on [0-3][0-9]\.[01][0-9]\.20[0-9][0-9] at [0-2][0-9]:[0-5][0-9]:[0-5][0-9]$(printf '\r')\$" de.log ||
    fail "log date not in the locale's form: $(sed -n 2p de.log)"
fi
"$corvex" check --log-limit 10 --log small.log tables > /dev/null || true
[ "$(cat small.log)" = "Ovindrale " ] || fail "log limit 10"

# Encrypted tables: skipped without a password (exit bit 8), checked with it.
grep -qx '  ENCRYPTED SECRET.KVF' list.txt || fail "SECRET.KVF not skipped"
grep -qx '  ENCRYPTED SEALED.KVF' list.txt || fail "SEALED.KVF not skipped"
grep -q "^     Skipping encrypted table 'SECRET.KVF'"$(printf '\r')'$' corvex.log ||
  fail "skip line for SECRET.KVF"
mkdir enc
cp tables/Secret.kvf tables/Sealed.kvf enc/
status=0
"$corvex" check enc > list.txt 2> err.txt || status=$?
[ "$status" -eq 8 ] || fail "encrypted without passwords gave $status, expected 8"
status=0
"$corvex" check --password secret.kvf=Kestrel-42 --password SEALED.KVF=harrier7 enc \
  > list.txt 2> err.txt || status=$?
[ "$status" -eq 4 ] || fail "encrypted with passwords gave $status, expected 4"
grep -qx '  VALID     SECRET.KVF' list.txt || fail "SECRET.KVF not valid with its password"
grep -qx '\* SEALED.KVF' list.txt || fail "SEALED.KVF not selected with its password"
grep -q '^    Autoincrement value in header is less' corvex.log || fail "SEALED.KVF counters"
status=0
"$corvex" check --password SECRET.KVF=Kestrel-42 --password SEALED.KVF=Harrier7 enc \
  > list.txt 2> err.txt || status=$?
[ "$status" -eq 8 ] || fail "wrong password gave $status, expected 8"
grep -qx '  ENCRYPTED SEALED.KVF' list.txt || fail "SEALED.KVF accepted a wrong password"
grep -q "^     Invalid password for table 'SEALED.KVF'" corvex.log || fail "invalid password line"
printf 'sealed.kvf=wrong\r\n\r\nSealed.kvf=harrier7\r\nSECRET.KVF=Kestrel-42' > pw.txt
status=0
"$corvex" check --password-file pw.txt enc > list.txt 2> err.txt || status=$?
[ "$status" -eq 4 ] || fail "--password-file gave $status, expected 4"
grep -qx '  VALID     SECRET.KVF' list.txt || fail "SECRET.KVF not valid with --password-file"
printf 'SECRET.KVF=Kestrel-42\nno equals sign\n' > bad.txt
for bad in "--password-file bad.txt" "--password-file missing.txt" "--password-file enc" \
  "--password SECRET.KVF"; do
  status=0
  # shellcheck disable=SC2086
  "$corvex" check $bad enc > /dev/null 2>&1 || status=$?
  [ "$status" -eq 16 ] || fail "$bad gave $status, expected 16"
done

# A directory whose tables are all valid exits 0, so any bit set below is
# set by the case itself.
mkdir valid
cp tables/Customers.kvf tables/Orders.kvf tables/orders.kvb valid/
status=0
"$corvex" check valid > list.txt || status=$?
[ "$status" -eq 0 ] || fail "all-valid directory gave $status"
printf '  VALID     CUSTOMERS.KVF\n  VALID     ORDERS.KVF\n' | cmp -s - list.txt ||
  fail "all-valid list"
# --log-limit: decimal digits only, below 2^32.
for limit in 0 9 90 1999999999 4294967295 0000000009; do
  status=0
  "$corvex" check --log-limit "$limit" --log limit.log valid > /dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "--log-limit $limit gave $status, expected 0"
done
for limit in 4294967296 9999999999 10000000000 12x -1 +9 " 9" ""; do
  status=0
  "$corvex" check --log-limit "$limit" valid > /dev/null 2>&1 || status=$?
  [ "$status" -eq 16 ] || fail "--log-limit '$limit' gave $status, expected 16"
done
status=0
"$corvex" check "$work/missing" > /dev/null 2>&1 || status=$?
[ "$status" -eq 16 ] || fail "missing DIR gave $status"
[ "$("$corvex" --version)" = "corvex 1.6" ] || fail "version"
"$corvex" check --json tables > list.json || true
grep -q '"entry": "VALID     CUSTOMERS.KVF"' list.json || fail "json entry"
grep -q '"verdict": null' list.json || fail "json bare verdict"
# The verdict is the entry's prefix without its padding.
for verdict in VALID "INVALID KVF" ENCRYPTED; do
  grep -qx " *\"verdict\": \"$verdict\"" list.json || fail "json verdict '$verdict'"
done
status=0
"$corvex" check --log "$work/no/such/dir/x.log" valid > /dev/null 2> err.txt || status=$?
[ "$status" -eq 8 ] || fail "uncreatable log gave $status, expected 8"
grep -q "Unable to create logfile '$work/no/such/dir/x.log'.*(No such file or directory)$" err.txt ||
  fail "log failure message and its reason"
# --log -: the log on stderr, nothing created; fix goes on there under the same limit.
rm -f ./-
status=0
"$corvex" check --log - tables > list.txt 2> err.txt || status=$?
[ "$status" -eq 12 ] && [ ! -e ./- ] || fail "--log - gave $status or created a file"
head -c 35 err.txt | grep -q '^Ovindrale Table Repair Utility ver' || fail "--log - header"
grep -q "^     Table 'NOTES.KVF' does not" err.txt || fail "--log - content"
mkdir logfix
"$samples" logfix/t > /dev/null
status=0
"$corvex" fix --log - --no-backup --truncate logfix/t > list.txt 2> err.txt || status=$?
[ "$status" -eq 9 ] || fail "fix --log - gave $status"
grep -q '^\*\*\* Finished fixes for TORN.KVF.' err.txt || fail "fix --log - went on elsewhere"
"$samples" logfix/u > /dev/null
# The check's log alone is shorter than 2000 bytes, the whole run's longer.
"$corvex" fix --log - --log-limit 2000 --no-backup --truncate logfix/u > list.txt 2> err.txt || true
[ "$(perl -0777 -pe 's/File Seek Failure: .*?\[yes\]\n//g; s/Fixed: The files have been fixed.*\n//g' err.txt | wc -c)" \
  -eq 2000 ] || fail "fix --log - limit"
mkdir empty
status=0
"$corvex" check empty > empty.txt || status=$?
[ "$status" -eq 0 ] && [ ! -s empty.txt ] || fail "empty directory gave $status"

# The log may not name a table or memo file, nor be one under another name:
# usage error, nothing touched.
cp tables/Customers.kvf customers.before
ln tables/Customers.kvf hard.log
for log in tables/Customers.kvf tables/CUSTOMERS.KVF tables/orders.KVB hard.log; do
  status=0
  "$corvex" check --log "$log" tables > /dev/null 2> err.txt || status=$?
  [ "$status" -eq 16 ] || fail "--log $log gave $status, expected 16"
  cmp -s tables/Customers.kvf customers.before || fail "--log $log changed Customers.kvf"
  [ -f tables/Orders.kvf ] && [ -f tables/orders.kvb ] || fail "--log $log removed a file"
done

# A name that is not UTF-8: JSON replaces the bad bytes and gives them in hex.
mkdir latin
cp tables/Customers.kvf "$(printf 'latin/caf\351.kvf')"
status=0
"$corvex" check --json latin > list.json 2> err.txt || status=$?
[ "$status" -eq 0 ] || fail "non-UTF-8 name with --json gave $status"
grep -q '"file_hex": "434146e92e4b5646"' list.json || fail "json file_hex: $(cat list.json)"
grep -q '"file": "CAF\\ufffd.KVF"\|"file": "CAF'"$(printf '\357\277\275')"'.KVF"' list.json ||
  fail "json replaced name: $(cat list.json)"

# A directory that cannot be read is a usage error, also for root.
mkdir locked
cp tables/Customers.kvf locked/
chmod 000 locked
as_user=""
[ "$(id -u)" -eq 0 ] && as_user="setpriv --bounding-set=-dac_override,-dac_read_search --inh-caps=-all"
status=0
$as_user "$corvex" check --log "$work/locked.log" locked > list.txt 2> err.txt || status=$?
chmod 700 locked
[ "$status" -eq 16 ] || fail "unreadable DIR gave $status, expected 16"
grep -q "cannot read directory 'locked'" err.txt || fail "unreadable DIR message: $(cat err.txt)"

# A list that cannot be written is reported and sets bit 8.
for target in full closed; do
  status=0
  if [ "$target" = full ]; then
    "$corvex" check empty > /dev/full 2> err.txt || status=$?
    "$corvex" check tables > /dev/full 2> err.txt || status=$?
  else
    "$corvex" check tables >&- 2> err.txt || status=$?
  fi
  [ $((status & 8)) -eq 8 ] || fail "stdout $target gave $status"
  grep -q "cannot write the list" err.txt || fail "stdout $target message: $(cat err.txt)"
done
grep -q "^  VALID     CUSTOMERS.KVF" corvex.log && fail "the list went into the log"
# Closed stdin and stderr are held too: the messages never land in the log.
"$samples" closed > /dev/null
"$corvex" fix --no-backup --truncate --log closed.log closed > /dev/null <&- 2>&- || true
grep -q 'File Seek Failure\|have been fixed' closed.log &&
  fail "with stderr closed, messages went into the log"
grep -q '^\*\*\* Finished fixes for ' closed.log || fail "no fix with stdin and stderr closed"
status=0
"$corvex" check closed > /dev/null 2>&1 || status=$?
[ "$status" -eq 8 ] || fail "with stderr closed, the fix left tables to fix ($status)"

# *.kvf names that are no regular file are reported; control characters in
# names are escaped in the list on a terminal and off it, so that a line is
# always one table; --json keeps their bytes.
mkdir odd
mkfifo odd/pipe.kvf
ln -s nowhere odd/dangling.kvf
cp tables/Customers.kvf "$(printf 'odd/bell\007\033[2J.kvf')"
status=0
"$corvex" check odd > list.txt 2> err.txt || status=$?
[ "$status" -eq 0 ] || fail "odd directory gave $status"
grep -qx "corvex: 'pipe.kvf' is not a regular file; left out" err.txt || fail "fifo not reported"
grep -qx "corvex: 'dangling.kvf' is not a regular file; left out" err.txt ||
  fail "dangling link not reported"
grep -qx '  VALID     BELL\\a\\033\[2J.KVF' list.txt || fail "name not escaped off a terminal"
"$corvex" check --json odd > odd.json || true
grep -q '"file": "BELL\\u0007\\u001b\[2J.KVF"' odd.json || fail "--json lost a name's bytes"
if command -v script > /dev/null; then
  script -qec "'$corvex' check odd" /dev/null > tty.txt 2>&1 || true
  grep -q 'BELL\\a\\033\[2J.KVF' tty.txt || fail "name not escaped on a terminal: $(cat -v tty.txt)"
fi

# Without a subcommand: the window when corvex-gui sits beside corvex and a
# display is set; otherwise the usage, the reason, and status 16.
mkdir bin
cp "$corvex" bin/corvex
for args in "" "tables"; do
  status=0
  # shellcheck disable=SC2086
  env -u DISPLAY -u WAYLAND_DISPLAY bin/corvex $args > out.txt 2> err.txt || status=$?
  [ "$status" -eq 16 ] || fail "no display gave $status"
  head -n 1 err.txt | grep -q "^corvex: the window cannot start: no display" ||
    fail "no display reason first: $(cat err.txt)"
  grep -q "^Usage: corvex check" err.txt && [ "$(wc -l < err.txt)" -le 6 ] ||
    fail "short usage without a display: $(cat err.txt)"
  status=0
  # shellcheck disable=SC2086
  DISPLAY=:0 bin/corvex $args > out.txt 2> err.txt || status=$?
  [ "$status" -eq 16 ] || fail "no corvex-gui gave $status"
  grep -q "bin/corvex-gui is not installed" err.txt || fail "missing corvex-gui reason"
done
for sub in check fix; do
  status=0
  DISPLAY=:0 bin/corvex $sub > out.txt 2> err.txt || status=$?
  [ "$status" -eq 16 ] && ! grep -q "window cannot start" err.txt || fail "'corvex $sub' alone"
done
printf '#!/bin/sh\necho "$#:$*" > "%s/gui-args.txt"\n' "$work" > bin/corvex-gui
chmod +x bin/corvex-gui
env -u DISPLAY WAYLAND_DISPLAY=wayland-0 bin/corvex tables || fail "corvex-gui not started"
[ "$(cat gui-args.txt)" = "1:tables" ] || fail "corvex-gui got '$(cat gui-args.txt)'"
DISPLAY=:0 bin/corvex || fail "corvex-gui not started without DIR"
[ "$(cat gui-args.txt)" = "0:" ] || fail "corvex-gui without DIR got '$(cat gui-args.txt)'"

# corvex fix: every table the check selected checks VALID afterwards, and the
# files of the tables it did not select are untouched.
pw=$(dirname "$0")/../samples/passwords.txt
mkdir fixrun
"$samples" fixrun/tables > /dev/null
cp -r fixrun/tables fixrun/orig
status=0
"$corvex" check --password-file "$pw" fixrun/tables > before.txt 2> err.txt || status=$?
[ "$status" -eq 12 ] || fail "check before fix gave $status"
status=0
"$corvex" fix --no-backup --truncate --password-file "$pw" fixrun/tables > fixed.txt \
  2> err.txt || status=$?
[ "$status" -eq 9 ] || fail "fix gave $status, expected 9 (fixed, NOTES.KVF not a table)"
grep -q '^Fixed: The files have been fixed.' err.txt || fail "closing message on stderr"
status=0
"$corvex" check --password-file "$pw" fixrun/tables > after.txt 2> err.txt || status=$?
[ "$status" -eq 8 ] || fail "check after fix gave $status, expected 8"
for entry in $(sed -n 's/^\* //p' before.txt); do
  grep -qx "  VALID     $entry" after.txt || fail "$entry not valid after fix"
  grep -qx "  FIXED       $entry" fixed.txt || fail "$entry not marked fixed"
done
for f in fixrun/orig/*; do
  name=$(basename "$f")
  upper=$(echo "$name" | tr '[:lower:]' '[:upper:]')
  case "$upper" in *.KVB) upper=${upper%.KVB}.KVF ;; esac
  grep -qx "\* $upper" before.txt && continue
  cmp -s "$f" "fixrun/tables/$name" || fail "$name changed though its table was not selected"
done

# --tables, backups and usage errors.
rm -rf fixrun && mkdir -p fixrun/backups
"$samples" fixrun/tables > /dev/null
cp fixrun/tables/counters.kvf fixrun/counters.orig
status=0
"$corvex" fix -v --tables pending.kvf,torn.KVF --backup-dir fixrun/backups --no-truncate \
  fixrun/tables > fixed.txt 2> err.txt || status=$?
# Fixed; kept extra bytes and tables left out still need fixing; NOTES.KVF.
[ "$status" -eq 13 ] || fail "fix --tables gave $status, expected 13"
grep -qx '  FIXED       PENDING.KVF' fixed.txt || fail "PENDING.KVF not fixed"
# Kept bytes are selected by the next check: the table is not called fixed.
grep -qx '\* TORN.KVF' fixed.txt || fail "TORN.KVF with its bytes kept not left selected"
grep -qx '      extra bytes kept (7 bytes)' fixed.txt || fail "no reason for the kept bytes"
grep -qx '  COUNTERS.KVF' fixed.txt || fail "COUNTERS.KVF listed as fixed or selected, not named"
sed -n '/^  COUNTERS.KVF$/,/^  [^ ]/p' fixed.txt | grep -qx '      not fixed: left out by --tables' ||
  fail "no reason for a table left out by --tables"
cmp -s fixrun/tables/counters.kvf fixrun/counters.orig || fail "COUNTERS.KVF changed, not named"
[ -f fixrun/backups/PENDING.KVF.bak ] && [ -f fixrun/backups/TORN.KVF.bak ] || fail "backups"
[ "$(wc -c < fixrun/tables/torn.kvf)" -eq "$(wc -c < fixrun/backups/TORN.KVF.bak)" ] ||
  fail "--no-truncate cut TORN.KVF"
"$corvex" fix -q --tables torn.kvf --backup-dir fixrun/backups fixrun/tables > /dev/null \
  2> err.txt || true
[ -f fixrun/backups/TORN.KVF.bak.1 ] || fail "an existing backup was not kept"
grep -q 'The files have been fixed' err.txt && fail "fix -q printed the closing message"
for bad in "--tables NOSUCH.KVF --no-backup" "--tables CUSTOMERS.KVF --no-backup" \
  "--no-backup --backup-dir fixrun/backups" "--truncate --no-truncate --no-backup" \
  "--backup-dir fixrun/missing" ""; do
  cp -r fixrun/tables fixrun/copy
  status=0
  # shellcheck disable=SC2086
  "$corvex" fix $bad fixrun/copy > out.txt 2>&1 || status=$?
  [ "$status" -eq 16 ] || fail "fix $bad gave $status, expected 16"
  [ -z "$(grep -v '^corvex\|^Run with\|^--\|^[A-Z-]*:' out.txt)" ] || fail "fix $bad printed a list"
  diff -r fixrun/tables fixrun/copy > /dev/null || fail "fix $bad changed files"
  rm -rf fixrun/copy
done
# A table or memo file that is a link (or has a second hard link) is never
# written through: the file elsewhere stays as it was, the table selected.
rm -rf linked && mkdir -p linked/dir linked/elsewhere
cp tables/Invoices.kvf linked/dir/
cp tables/INVOICES.KVB linked/elsewhere/memo.bin
ln -s ../elsewhere/memo.bin linked/dir/INVOICES.KVB
cp linked/elsewhere/memo.bin linked/memo.orig
status=0
"$corvex" fix -v --no-backup linked/dir > list.txt 2> err.txt || status=$?
[ "$status" -eq 4 ] || fail "fix of a linked memo file gave $status, expected 4"
cmp -s linked/elsewhere/memo.bin linked/memo.orig || fail "the fix wrote through a memo link"
grep -qx '      not fixed: the memo file is a symbolic link: fix the file it points to in its own directory' list.txt ||
  fail "no reason for a linked file: $(cat list.txt)"

# Subsets: check --tables checks only the tables named (.kvf may be left
# out); --exclude leaves tables out of the run altogether; a name --exclude
# does not find is a warning, one check --tables does not find a usage error
# before anything is written.
rm -rf subset && "$samples" subset > /dev/null
status=0
"$corvex" check --log subset.log --tables customers,TORN.kvf subset > list.txt 2> err.txt ||
  status=$?
[ "$status" -eq 4 ] || fail "check --tables gave $status, expected 4"
[ "$(cat list.txt)" = "$(printf '  VALID     CUSTOMERS.KVF\n* TORN.KVF')" ] ||
  fail "check --tables listed: $(cat list.txt)"
grep -q 'ORDERS.KVF' subset.log && fail "check --tables logged a table not named"
status=0
"$corvex" check --log subset.log --exclude notes,Secret.KVF,sealed,nosuch subset > list.txt \
  2> err.txt || status=$?
[ "$status" -eq 4 ] || fail "check --exclude gave $status, expected 4 (no unjudged table left)"
grep -qE 'NOTES|SECRET|SEALED' list.txt subset.log && fail "an excluded table was listed or logged"
grep -qx '  VALID     CUSTOMERS.KVF' list.txt || fail "check --exclude left out too much"
grep -qx "corvex: --exclude: no table nosuch in subset; nothing left out for it" err.txt ||
  fail "no warning for an --exclude name without table: $(cat err.txt)"
status=0
"$corvex" check --log never.log --tables customers,nosuch subset > list.txt 2> err.txt || status=$?
[ "$status" -eq 16 ] && [ ! -e never.log ] && [ ! -s list.txt ] ||
  fail "check --tables with a name without table gave $status or wrote something"
grep -qx "corvex: --tables: no table nosuch in subset" err.txt || fail "--tables error: $(cat err.txt)"
cp subset/torn.kvf torn.orig
"$corvex" fix --no-backup --truncate --exclude torn subset > list.txt 2> err.txt || true
grep -q 'TORN' list.txt && fail "fix --exclude listed the excluded table"
cmp -s subset/torn.kvf torn.orig || fail "fix --exclude changed the excluded table"
grep -qx '  FIXED       PENDING.KVF' list.txt || fail "fix --exclude fixed nothing else"
# A directory without tables says so; the exit status stays that of no tables.
mkdir -p empty
status=0
"$corvex" check --log empty.log empty > list.txt 2> err.txt || status=$?
[ "$status" -eq 0 ] && [ ! -s list.txt ] || fail "check of an empty directory gave $status"
grep -qx "corvex: no tables (\*.kvf) in empty" err.txt || fail "empty directory: $(cat err.txt)"
# The closing notice only follows a run that fixed a table; a dry run fixes
# none, says so last, and counts what the fix would do.
status=0
"$corvex" fix --no-backup valid > list.txt 2> err.txt || status=$?
[ "$status" -eq 0 ] || fail "fix of valid tables gave $status"
grep -q 'have been fixed' err.txt && fail "closing notice when nothing was fixed"
rm -rf dry && "$samples" dry > /dev/null
cp -r dry dry.orig
status=0
"$corvex" fix -v --dry-run --truncate --password-file "$pw" dry > list.txt 2> err.txt || status=$?
[ "$status" -eq 9 ] || fail "dry run gave $status, expected the fix's 9"
grep -q 'have been fixed' err.txt && fail "closing notice after a dry run"
[ "$(tail -n 1 err.txt)" = "corvex: dry run: nothing was changed" ] ||
  fail "dry run's last stderr line: $(tail -n 1 err.txt)"
tail -n 1 list.txt | grep -q '^5 would be fixed, 4 valid, 0 need fixing' ||
  fail "dry run summary: $(tail -n 1 list.txt)"
diff -r dry dry.orig > /dev/null || fail "the dry run changed files"

# The list of a run whose stdout is no terminal, its log and its exit status
# are what scripts rely on: byte for byte as recorded (the start date aside).
testdata=$(dirname "$0")/testdata
rm -rf golden && "$samples" golden > /dev/null
for command in check fix; do
  status=0
  # shellcheck disable=SC2046
  "$corvex" $command $([ $command = fix ] && echo --no-backup --truncate) --password-file "$pw" \
    golden > list.txt 2> /dev/null || status=$?
  [ "$status" -eq "$([ $command = fix ] && echo 9 || echo 12)" ] || fail "golden $command: $status"
  cmp -s list.txt "$testdata/samples-$command.list" || fail "golden $command list"
  sed "s/^Started on .*$(printf '\r')\$/Started on DATE$(printf '\r')/" corvex.log > log.txt
  cmp -s log.txt "$testdata/samples-$command.log" || fail "golden $command log"
done
echo "cli end-to-end: ok"
