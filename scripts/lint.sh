#!/bin/bash
# The fast checks that run before any build: every C++ file formatted as
# .clang-format says, no function of the core taking more than five
# parameters, and no include running back up the floors of the layout.
# Prints what is wrong and exits 1.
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
# Dependencies point down the floors only: a file may include its own folder
# and the folders on floors below it (tests and test helpers aside).
declare -A floor=([platform]=0 [run]=1 [crypt]=2 [table]=3 [memo]=4 [passes]=5 [safety]=5
  [salvage]=6 [cli]=7 [gui]=7)
upward=$(for dir in "${!floor[@]}"; do
  git ls-files "$dir/*.cc" "$dir/*.h" | grep -v '_test\.cc$' | grep -v '/testing/' |
    while read -r file; do
      sed -n 's/^#include "\([a-z_]*\)\/.*/\1/p' "$file" | sort -u | while read -r used; do
        [ -n "${floor[$used]+x}" ] || continue
        if [ "$used" != "$dir" ] && [ "${floor[$used]}" -ge "${floor[$dir]}" ]; then
          echo "$file includes $used/ (floor ${floor[$used]}, not below its own ${floor[$dir]})"
        fi
      done
    done
done)
if [ -n "$upward" ]; then
  echo "includes that do not point down the floors:"
  echo "$upward" | sed 's/^/  /'
  status=1
fi
[ "$status" -eq 0 ] && echo "lint: ok"
exit $status
