#!/bin/sh
# Each man page given renders at 80 columns without a warning from man or groff.
# Usage: man_render_test.sh PAGE...
set -eu
command -v man > /dev/null || { echo "FAIL: man is not installed (scripts/setup.sh installs man-db)"; exit 1; }
status=0
for page in "$@"; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null)
  if [ -n "$warnings" ]; then
    echo "FAIL: $page:"
    echo "$warnings"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "man pages render without warnings: $*"
exit "$status"
