#!/bin/sh
# corvex-gui answers --help and --version without a window: with no display
# to open, they still print and exit 0. An unknown option is a usage error
# before any window.
# Usage: gui_options_test.sh CORVEX_GUI
gui=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
status=0
fail() { echo "FAIL: $*"; status=1; }
nodisplay() { env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$gui" "$@"; }

for option in -h --help; do
  out=$(nodisplay "$option" 2> err.txt) || fail "$option: exit status $?: $(cat err.txt)"
  [ "$(echo "$out" | head -n 1)" = "Usage: corvex-gui [OPTIONS] [DIR]" ] ||
    fail "$option printed: $out"
done
for option in -V --version; do
  out=$(nodisplay "$option" 2> err.txt) || fail "$option: exit status $?: $(cat err.txt)"
  [ "$out" = "corvex-gui 1.6" ] || fail "$option printed: $out"
done
# Its arguments, not those after "--", are options.
out=$(nodisplay -- --help 2>&1)
[ $? -ne 0 ] && [ "${out#Usage}" = "$out" ] || fail "'-- --help' was taken as an option: $out"
for args in "-x" "--nosuch" "a b"; do
  # shellcheck disable=SC2086
  QT_QPA_PLATFORM=offscreen "$gui" $args > out.txt 2> err.txt
  code=$?
  [ "$code" -eq 16 ] || fail "'$args': exit status $code"
  grep -q "^corvex-gui: \(unknown option\|unexpected argument\)" err.txt ||
    fail "'$args': $(cat err.txt)"
done
[ "$status" -eq 0 ] && echo "corvex-gui options: ok"
exit "$status"
