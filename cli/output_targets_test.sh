#!/bin/sh
# End-to-end: what stands at the path of the log, the change list or the
# undo journal is never harmed; two options naming one file, a memo file that
# is no regular file and a log that cannot be written are all said. Every
# device, FIFO and socket is made here; none of the system's is ever named.
# Usage: output_targets_test.sh CORVEX CORVEX_SAMPLES
set -eu
corvex=$1
samples=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
exec < /dev/null
fail() { echo "FAIL: $*"; exit 1; }
kind() { stat -c %F "$1" 2> /dev/null || echo missing; }
run() {
  status=0
  "$corvex" "$@" > list.txt 2> err.txt || status=$?
}
"$samples" tables > /dev/null
mkdir valid
cp tables/Customers.kvf valid/

mkfifo pipe
mkdir dir
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' sock
devices=yes
# 1,3 and 1,7 discard and refuse writes; 250,250 is no device at all.
if ! mknod null c 1 3 2> /dev/null || ! mknod full c 1 7 || ! mknod block b 250 250; then
  echo "mknod refused: the device cases are skipped"
  devices=no
fi
targets="pipe:fifo dir:directory sock:socket"
[ "$devices" = yes ] && targets="$targets block:block"
kinds() { for t in pipe dir sock null full block; do [ -e "$t" ] && echo "$t $(kind "$t")"; done; }
kinds > kinds.before

# The log, the default log and the change list: a FIFO without reader, a
# directory, a socket or a block device is a usage error, and stays.
for target in $targets; do
  path=${target%%:*}
  run check --log "$path" valid
  [ "$status" -eq 16 ] || fail "--log $path gave $status"
  run fix --dry-run --changes "$path" valid
  [ "$status" -eq 16 ] || fail "--changes $path gave $status"
  grep -q "^corvex: --changes '$path' is a" err.txt || fail "--changes $path: $(cat err.txt)"
  run fix --undo-file "$path" --no-backup valid
  [ "$status" -eq 16 ] || fail "--undo-file $path gave $status"
done
run check --log pipe valid
grep -qx "corvex: --log 'pipe' is a FIFO with no reader" err.txt || fail "no reader: $(cat err.txt)"
mkdir cwd
mkfifo cwd/corvex.log
status=0
(cd cwd && "$corvex" check ../valid > ../list.txt 2> ../err.txt) || status=$?
[ "$status" -eq 16 ] && [ -p cwd/corvex.log ] || fail "default log at a FIFO gave $status"
grep -q "^corvex: the log '.*/cwd/corvex.log' is a FIFO with no reader" err.txt ||
  fail "default log message: $(cat err.txt)"

# A FIFO with a reader takes the log as it is.
exec 3<> pipe
run check --log pipe valid
exec 4< pipe
exec 3>&-
head -c 38 <&4 > got.txt
exec 4<&-
[ "$status" -eq 0 ] || fail "--log to a FIFO with a reader gave $status"
[ "$(cat got.txt)" = "Ovindrale Table Repair Utility ver 1.6" ] || fail "FIFO log: $(cat got.txt)"

if [ "$devices" = yes ]; then
  # A character device is written as it is: this one discards the log...
  run check --log null valid
  [ "$status" -eq 0 ] && [ -c null ] || fail "--log null gave $status"
  run fix --dry-run --log null --changes null tables
  [ -c null ] && ! grep -q "^corvex: cannot" err.txt || fail "--log null --changes null: $(cat err.txt)"
  # ...and this one refuses every write: said once, exit bit 8.
  run check --log full valid
  [ "$status" -eq 8 ] || fail "--log full gave $status"
  grep -qx "corvex: cannot write the log to 'full': No space left on device" err.txt ||
    fail "failed log write: $(cat err.txt)"
  run fix --dry-run --no-truncate --changes full tables
  [ $((status & 8)) -eq 8 ] || fail "--changes full gave $status"
  grep -q "^corvex: cannot write the change list to 'full': No space left on device" err.txt ||
    fail "failed change list: $(cat err.txt)"
fi
kinds > kinds.after

# A log that cannot be created: every command goes on without it, says so
# once, and sets exit bit 8 over what the tables alone would give.
for args in "check --log nodir/x.log valid" "fix --dry-run --log nodir/x.log valid" \
  "salvage --log nodir/x.log --out rescued valid"; do
  run $args
  [ "$status" -eq 8 ] || fail "$args gave $status"
  grep -q "nodir/x.log" err.txt || fail "$args did not name the log: $(cat err.txt)"
  [ ! -e nodir ] || fail "$args made the log's directory"
done
cmp -s kinds.before kinds.after || fail "a node changed: $(diff kinds.before kinds.after)"

# A link at the change list's path goes like the file it stands for.
echo victim > victim
ln -s victim link
run fix --dry-run --no-truncate --changes link tables
[ "$(cat victim)" = victim ] || fail "the change list went through a link"
[ -f link ] && [ ! -L link ] && head -1 link | grep -qx 'corvex change list' ||
  fail "the link was not replaced by the change list"

# Two options that name one file, by name or by device and inode.
printf 'SECRET.KVF=Kestrel-42\n' > pw
ln -s pw pw.link
for pair in "--log pw --password-file pw" "--log pw.link --password-file pw" \
  "--log ./x --changes x" "--changes pw --password-file pw.link"; do
  # shellcheck disable=SC2086
  run fix --dry-run $pair valid
  [ "$status" -eq 16 ] || fail "$pair gave $status"
  grep -q "name the same file" err.txt || fail "$pair: $(cat err.txt)"
done
[ "$(cat pw)" = "SECRET.KVF=Kestrel-42" ] || fail "the password file was written"
run fix --log u.undo --undo-file u.undo --no-backup valid
[ "$status" -eq 16 ] && [ ! -e u.undo ] || fail "--log and --undo-file one file gave $status"

# A memo file that is no regular file: said on stderr and as the reason; the
# verdict is that of a table without memo file.
mkdir memo
cp tables/Orders.kvf memo/
run check valid
run check memo
plain_status=$status
for odd in fifo dir link; do
  case $odd in
    fifo) mkfifo memo/ORDERS.KVB ;;
    dir) mkdir memo/ORDERS.KVB ;;
    link) ln -s nowhere memo/ORDERS.KVB ;;
  esac
  run check --verbose memo
  [ "$status" -eq "$plain_status" ] || fail "memo $odd gave $status, without memo $plain_status"
  grep -qx "corvex: memo/ORDERS.KVB: memo file is not a regular file; its values were not checked" \
    err.txt || fail "memo $odd not said: $(cat err.txt)"
  grep -qx "      memo file is not a regular file; its values were not checked" list.txt ||
    fail "memo $odd reason: $(cat list.txt)"
  rm -r memo/ORDERS.KVB
done

# --progress: a short reason for a negative descriptor, a closed one refused.
run check --progress -1 valid
[ "$status" -eq 16 ] && [ "$(wc -c < err.txt)" -lt 200 ] || fail "--progress -1: $(cat err.txt)"
run check --progress 9 valid 9>&-
[ "$status" -eq 16 ] || fail "--progress on a closed descriptor gave $status"
grep -qx "corvex: --progress 9: descriptor 9 is not open" err.txt || fail "$(cat err.txt)"
echo "output targets: all passed"
