# Option lists as `corvex --help` prints them, for the tests that keep the man
# page and the bash completion in step. Sourced; CLI11's layout assumed: a
# "Subcommands:" and an "Options:" section, options indented by two spaces.

# The commands: "corvex" itself, then each subcommand, one a line.
help_commands() {
  echo corvex
  "$1" --help | awk '/^Subcommands:/ { s = 1; next } /^[^ ]/ { s = 0 } s && /^  [a-z]/ { print $1 }'
}

# The options of `CORVEX [COMMAND] --help`, one a line, sorted; COMMAND
# "corvex" means none.
help_options() {
  if [ "$2" = corvex ]; then "$1" --help; else "$1" "$2" --help; fi |
    awk '/^Options:/ { s = 1; next } /^[^ ]/ { s = 0 }
         s && /^  -/ { n = split($1, names, ","); for (i = 1; i <= n; i++) { sub(/=.*/, "", names[i]); print names[i] } }' |
    sort -u
}
