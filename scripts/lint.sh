#!/bin/bash
# The fast checks that run before any build: every C++ file formatted as
# .clang-format says, and no function of the core taking more than five
# parameters. Prints what is wrong and exits 1.
set -uo pipefail
cd "$(dirname "$0")/.."
status=0
unformatted=$(git ls-files '*.cc' '*.h' | xargs clang-format --dry-run 2>&1 | grep -o '^[^:]*:[0-9]*' | sort -u)
if [ -n "$unformatted" ]; then
  echo "not formatted (clang-format -i FILE):"
  echo "$unformatted" | sed 's/^/  /'
  status=1
fi
core=$(git ls-files 'run/*.cc' 'platform/*.cc' 'table/*.cc' 'memo/*.cc' 'crypt/*.cc' 'passes/*.cc' \
  'safety/*.cc' 'salvage/*.cc' | grep -v '_test\.cc$' | grep -v '^platform/windows_')
long=$(scripts/long-parameter-lists $core)
if [ -n "$long" ]; then
  echo "functions of the core with more than five parameters:"
  echo "$long" | sed 's/^/  /'
  status=1
fi
[ "$status" -eq 0 ] && echo "lint: ok"
exit $status
