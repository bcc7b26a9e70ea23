#!/bin/bash
# The man page documents exactly the subcommands and options `--help` lists.
# Usage: man_options_test.sh CORVEX PAGE.scd
# In the page, "# COMMANDS" has one "## NAME" per subcommand, and "# OPTIONS"
# has subsections whose headings name the commands they apply to ("corvex"
# for the bare command, subcommand names, or "every command").
set -euo pipefail
corvex=$1
page=$2
. "$(dirname "$0")/help_options.sh"

mapfile -t commands < <(help_commands "$corvex")
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# "COMMAND OPTION" lines, "*" as COMMAND for every command.
man_options() {
  awk '/^# / { section = substr($0, 3); next }
       /^## / { heading = substr($0, 4); next }
       section == "OPTIONS" && /^\*-/ {
         line = $0
         while (match(line, /\*-[-A-Za-z0-9]+\*/)) {
           option = substr(line, RSTART + 1, RLENGTH - 2)
           if (heading == "every command") print "* " option
           else { n = split(heading, words, /[ ,]+/); for (i = 1; i <= n; i++) if (words[i] != "and") print words[i], option }
           line = substr(line, RSTART + RLENGTH)
         }
       }' "$page"
}
mapfile -t documented < <(man_options)

man_subcommands=$(awk '/^# / { section = substr($0, 3); next } section == "COMMANDS" && /^## / { print $2 }' "$page" | sort)
help_subcommands=$(printf '%s\n' "${commands[@]:1}" | sort)
while read -r name; do
  [ -n "$name" ] && fail "subcommand '$name' of 'corvex --help' has no '## $name' under '# COMMANDS' in $page"
done < <(comm -23 <(echo "$help_subcommands") <(echo "$man_subcommands"))
while read -r name; do
  [ -n "$name" ] && fail "$page documents subcommand '$name', which 'corvex --help' does not list"
done < <(comm -13 <(echo "$help_subcommands") <(echo "$man_subcommands"))

for command in $(printf '%s\n' "${documented[@]}" | awk '$1 != "*" { print $1 }' | sort -u); do
  printf '%s\n' "${commands[@]}" | grep -qx -- "$command" ||
    fail "$page: an OPTIONS heading names '$command', which is no command of corvex"
done

for command in "${commands[@]}"; do
  label="corvex --help"
  [ "$command" = corvex ] || label="corvex $command --help"
  in_help=$(help_options "$corvex" "$command")
  in_page=$(printf '%s\n' "${documented[@]}" |
    awk -v c="$command" '$1 == c || $1 == "*" { print $2 }' | sort -u)
  [ -n "$in_help" ] || fail "'$label' lists no options (has its layout changed?)"
  while read -r option; do
    [ -n "$option" ] && fail "option $option of '$label' is missing from $page (# OPTIONS, a heading naming $command)"
  done < <(comm -23 <(echo "$in_help") <(echo "$in_page"))
  while read -r option; do
    [ -n "$option" ] && fail "$page documents $option for $command, but '$label' does not list it"
  done < <(comm -13 <(echo "$in_help") <(echo "$in_page"))
done
[ "$failed" -eq 0 ] && echo "man page options: ok (${#commands[@]} commands)"
exit "$failed"
