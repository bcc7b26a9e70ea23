# bash completion for corvex: subcommands, options, and directories for DIR.
# Kept in step with `corvex ... --help` by packaging/completion_test.sh.

# Table names (*.kvf in any letter case, as spelled on disk) of the DIR on
# the line that begin with $2 in any case, each behind $3 and before $4.
_corvex_tables() {
  local dir="" i word skip=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [ -n "$skip" ]; then
      skip=""
      continue
    fi
    case $word in
      --log | --log-limit | --password | --password-file | --progress | --tables | --exclude | \
        --backup-dir | --changes | --undo-file | --out | --template | --record-length | \
        --block-size) skip=1 ;;
      -* | "$1") ;;
      *) [ -d "$word" ] && dir=$word ;;
    esac
  done
  [ -n "$dir" ] || return
  local path name
  for path in "$dir"/*; do
    name=${path##*/}
    [[ ${name,,} == *.kvf && ${name,,} == "${2,,}"* ]] || continue
    COMPREPLY+=("${3-}$name${4-}")
  done
}

_corvex() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      check | fix | undo | salvage | help) command=${COMP_WORDS[i]} && break ;;
    esac
  done

  local shared="-h --help --log --log-limit --archive-bits --json -q --quiet -v --verbose
    --no-progress --progress --password --password-file --exclude --tables"
  local words
  case $command in
    "") words="-h --help -V --version" ;;
    help | undo) words="-h --help" ;;
    check) words=$shared ;;
    fix) words="$shared -y --yes --backup-dir --no-backup --truncate --no-truncate --dry-run
      --changes --undo-file" ;;
    salvage) words="-h --help --out --template --record-length --block-size --log --json -q --quiet
      -v --verbose --password --password-file" ;;
  esac

  COMPREPLY=()
  if [ -n "$command" ]; then
    case $prev in
      --log | --password-file | --changes | --undo-file | --template)
        compopt -o filenames 2> /dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
        ;;
      --backup-dir | --out)
        compopt -o filenames 2> /dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
        ;;
      --tables | --exclude)
        # The last name of a comma-separated list.
        local done=""
        [[ $cur == *,* ]] && done=${cur%,*},
        _corvex_tables "$command" "${cur##*,}" "$done"
        return
        ;;
      --password)
        [[ $cur == *=* ]] && return
        _corvex_tables "$command" "$cur" "" "="
        compopt -o nospace 2> /dev/null
        return
        ;;
      --log-limit | --progress) return ;;
    esac
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
  elif [ -z "$command" ]; then
    mapfile -t COMPREPLY < <(compgen -W "check fix help salvage undo" -- "$cur")
  elif [ "$command" = help ]; then
    mapfile -t COMPREPLY < <(compgen -W "check fix salvage undo" -- "$cur")
  elif [ "$command" = undo ] || [ "$command" = salvage ]; then
    compopt -o filenames 2> /dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  else
    compopt -o filenames 2> /dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
  fi
}
complete -F _corvex corvex
