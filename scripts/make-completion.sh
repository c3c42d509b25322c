#!/usr/bin/env bash
# Writes the bash completion of one program of the suite from the options its --help lists,
# so the completion never lags behind the program.
#   scripts/make-completion.sh PROGRAM NAME OUTPUT
# Options complete after "-"; an option's value completes as a folder (DIR), a file (FILE,
# PATH, JSON, LIBRARY) or not at all; an argument whose help is a list ("read, write or
# watch") completes as one of its words; anything else as a file name.
set -euo pipefail
program=$1 name=$2 output=$3

help=$("$program" --help)
options=$(awk '/^Options:/ {on=1; next} /^Arguments:/ {on=0} on' <<<"$help")
arguments=$(awk '/^Arguments:/ {on=1; next} on' <<<"$help")

words=() dirs=() files=() valued=()
while IFS= read -r line; do
  [[ $line =~ ^\ \ (-[^\ ].*) ]] || continue
  names=${BASH_REMATCH[1]%%  *}                  # the names and value, before the help text
  value=
  [[ $names =~ \<([A-Z:=]+)\> ]] && value=${BASH_REMATCH[1]}
  for n in $(grep -oE -- '--?[A-Za-z0-9][A-Za-z0-9-]*' <<<"$names"); do
    words+=("$n")
    [ -n "$value" ] || continue
    case $value in
      DIR) dirs+=("$n") ;;
      FILE|PATH|JSON|LIBRARY) files+=("$n") ;;
      *) valued+=("$n") ;;
    esac
  done
done <<<"$options"

# Words of an argument described as a list: "read, write or watch".
commands=()
while IFS= read -r line; do
  text=$(sed -E 's/^ +[^ ]+ +//' <<<"$line")
  if [[ $text =~ ^[a-z-]+(,\ [a-z-]+)*\ or\ [a-z-]+$ ]]; then
    commands+=($(sed -E 's/,|\bor\b/ /g' <<<"$text"))
  fi
done <<<"$arguments"

join() { local IFS='|'; echo "$*"; }
fn=_oltan_${name//-/_}
{
  echo "# bash completion of $name, made from its --help by the suite's build"
  echo "$fn() {"
  echo '  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}'
  echo '  case $prev in'
  ((${#dirs[@]})) && echo "    $(join "${dirs[@]}")) COMPREPLY=(\$(compgen -d -- \"\$cur\")); return ;;"
  ((${#files[@]})) && echo "    $(join "${files[@]}")) COMPREPLY=(\$(compgen -f -- \"\$cur\")); return ;;"
  ((${#valued[@]})) && echo "    $(join "${valued[@]}")) COMPREPLY=(); return ;;"
  echo '  esac'
  echo '  if [[ $cur == -* ]]; then'
  echo "    COMPREPLY=(\$(compgen -W \"${words[*]}\" -- \"\$cur\"))"
  echo '    return'
  echo '  fi'
  if ((${#commands[@]})); then
    echo "  COMPREPLY=(\$(compgen -W \"${commands[*]}\" -- \"\$cur\") \$(compgen -f -- \"\$cur\"))"
  else
    echo '  COMPREPLY=($(compgen -f -- "$cur"))'
  fi
  echo '}'
  echo "complete -F $fn $name"
} >"$output"
bash -n "$output"
