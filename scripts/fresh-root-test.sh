#!/bin/bash
# Runs the README's first command the way a newcomer does: in a minimal Debian
# root of this machine's release with nothing else installed (debootstrap
# --variant=minbase), on a clone of this checkout's HEAD. Checks what the README
# promises: the three runs' lists and exit statuses, the final check's verdicts,
# and that the packages the command installed are the ones the README names.
#
# The bare root is kept as a tarball in a cache outside the checkout
# (CORVEX_ROOT_CACHE, default /var/cache/corvex-ci) and made again when
# missing; every run unpacks a fresh copy. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
fail() { echo "fresh root: FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap and chroot)"

. /etc/os-release
release=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
cache=${CORVEX_ROOT_CACHE:-/var/cache/corvex-ci}
tarball=$cache/debian-$release-minbase.tar
# The mirror this machine's own apt uses: a fresh machine of the release would
# see the same packages.
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\?\([^ ]*\) .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -1)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

work=$(mktemp -d /var/tmp/corvex-fresh-root.XXXXXX)
root=$work/root
cleanup() {
  # /proc first, whatever happened: a removal must never reach through it.
  if mountpoint -q "$root/proc" 2>/dev/null; then umount -l "$root/proc" || true; fi
  if mountpoint -q "$root/proc" 2>/dev/null; then
    echo "fresh root: $root/proc is still mounted; $work left in place" >&2
    return
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

started=$(date +%s)
if [ ! -s "$tarball" ]; then
  command -v debootstrap > /dev/null || fail "debootstrap is missing (bash scripts/setup.sh installs it)"
  echo "== making a minimal $release root (debootstrap --variant=minbase, $mirror)"
  mkdir -p "$cache"
  bare=$work/bare
  debootstrap --variant=minbase "$release" "$bare" "$mirror" > "$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; fail "debootstrap"; }
  # Package lists are fetched afresh by the first command's apt-get update.
  rm -rf "$bare"/var/cache/apt/archives/*.deb "$bare"/var/lib/apt/lists/*
  tar -C "$bare" -cf "$tarball.tmp" . && mv "$tarball.tmp" "$tarball"
  rm -rf --one-file-system "$bare"
  echo "   kept in $tarball ($(($(date +%s) - started)) s)"
fi

mkdir -p "$root"
tar -C "$root" -xf "$tarball"
# What the machine needs to reach the package mirror, nothing of the project's.
cp /etc/resolv.conf "$root/etc/resolv.conf"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/debian.sources; do
  [ -f "$f" ] && cp "$f" "$root$f"
done
[ -f /etc/apt/sources.list.d/debian.sources ] && rm -f "$root/etc/apt/sources.list"
chroot "$root" apt-mark showmanual | sort > "$work/manual-before"

git clone -q --no-hardlinks "$src" "$root/root/corvex"
mount -t proc proc "$root/proc"
echo "== the README's first command in the fresh root"
first=$(sed -n '/^```sh$/,/^```$/p' "$src/README.md" | sed -n '2p' | sed 's/ *#.*//')
[ -n "$first" ] || fail "no first command in the README's opening block"
echo "   $first"
ran=$(date +%s)
status=0
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  TERM=dumb bash -c "cd /root/corvex && $first" > "$work/out.txt" 2> "$work/err.txt" < /dev/null ||
  status=$?
took=$(($(date +%s) - ran))
umount "$root/proc"
out=$work/out.txt
if [ "$status" -ne 0 ]; then
  tail -30 "$work/out.txt"
  tail -30 "$work/err.txt"
  fail "the first command exited $status"
fi

# The three runs: the check, the fix, the check again.
statuses=$(sed -n 's/^== exit status //p' "$out" | tr '\n' ' ')
[ "$statuses" = "12 9 8 " ] || { cat "$out"; fail "exit statuses '$statuses', expected '12 9 8 '"; }
runs=$(grep -c '^== corvex ' "$out")
[ "$runs" -eq 3 ] || fail "$runs runs, expected 3"
# Every run printed its list: one line per sample table.
tables=$(cd "$root/root/corvex/out/samples-run/samples" && ls | grep -ic '\.kvf$')
[ "$tables" -gt 0 ] || fail "no sample tables were written"
for n in 1 2 3; do
  listed=$(awk -v n="$n" '/^== corvex /{run++} /^== exit status/{if (run==n) exit} run==n && /\.KVF$|\.kvf$/' "$out" | wc -l)
  [ "$listed" -eq "$tables" ] || { cat "$out"; fail "run $n listed $listed of $tables tables"; }
done
# The final check: every table VALID, or as the README's tour says it stays.
final=$(awk '/^== corvex /{run++} /^== exit status/{if (run==3) exit} run==3 && /\.KVF$|\.kvf$/' "$out")
expected=$(sed -n '/^<!-- final-check -->$/,/^<!-- \/final-check -->$/p' "$src/README.md" |
  grep -E '\.KVF$|\.kvf$' || true)
[ -n "$expected" ] || fail "the README has no final-check list between <!-- final-check --> marks"
[ "$final" = "$expected" ] || {
  diff <(echo "$expected") <(echo "$final") || true
  fail "the final check differs from the README's"
}

# The packages installed are those the README names.
chroot "$root" apt-mark showmanual | sort > "$work/manual-after"
installed=$(comm -13 "$work/manual-before" "$work/manual-after" | tr '\n' ' ')
promised=$(sed -n 's/.*<!-- build-packages: \(.*\) -->.*/\1/p' "$src/README.md" | tr ' ' '\n' |
  grep . | sort | tr '\n' ' ')
[ -n "$promised" ] || fail "the README names no build packages (<!-- build-packages: ... -->)"
[ "$installed" = "$promised" ] ||
  fail "the first command installed '$installed'; the README names '$promised'"
named=$(sed -n '/<!-- build-packages:/{n;p}' "$src/README.md")
for p in $promised; do
  grep -q -- "$p" <<< "$named" || fail "the README's text after the marker does not name $p"
done

echo "fresh root: ok: the first command took $took s on a fresh $release root" \
  "(the whole stage $(($(date +%s) - started)) s); installed: $installed"
