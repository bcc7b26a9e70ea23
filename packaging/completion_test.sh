#!/bin/bash
# The bash completion offers the subcommands and exactly the options
# `--help` lists, directories for DIR and --backup-dir, files for --log.
# Usage: completion_test.sh CORVEX COMPLETION-SCRIPT
set -euo pipefail
corvex=$1
. "$2"
. "$(dirname "$0")/help_options.sh"

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The candidates for the last word of the command line given, sorted.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _corvex corvex "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}
expect() {
  local want=$1
  shift
  local got
  got=$(complete_line "$@")
  [ "$got" = "$want" ] || fail "'$*<TAB>' offers [$(echo $got)], expected [$(echo $want)]"
}

mapfile -t commands < <(help_commands "$corvex")
expect "$(printf '%s\n' "${commands[@]:1}" | sort)" corvex ""
for command in "${commands[@]}"; do
  words=(corvex)
  [ "$command" = corvex ] || words+=("$command")
  expect "$(help_options "$corvex" "$command")" "${words[@]}" -
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir tables "tab les" other
touch tables.kvf tab.log
dirs=$(printf '%s\n' "tab les" tables | sort)
expect "$dirs" corvex check ta
expect "$dirs" corvex fix --json ta
expect "$dirs" corvex fix --backup-dir ta
expect "$(printf '%s\n' tab.log "tab les" tables tables.kvf | sort)" corvex check --log ta
expect "" corvex check --log-limit ""
mkdir data
touch data/Orders.kvf data/orders.KVB data/TORN.KVF data/notes.txt
expect "" corvex fix --tables ""
expect $'Orders.kvf\nTORN.KVF' corvex fix data --tables ""
expect "Orders.kvf" corvex check --json data --tables or
expect $'Orders.kvf,TORN.KVF' corvex check data --exclude Orders.kvf,t
expect $'Orders.kvf=\nTORN.KVF=' corvex check --log x.log data --password ""
expect "" corvex check data --password TORN.KVF=x
expect $'--log\n--log-limit' corvex check tables --lo
[ "$failed" -eq 0 ] && echo "bash completion: ok"
exit "$failed"
