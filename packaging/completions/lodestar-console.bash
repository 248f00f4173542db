# bash completion for lodestar-console. Subcommands, options and option
# choices are read from the console's own --help at each level, so the
# completion never falls out of step with the program.

# The awk program is shared with the zsh completion.
_lodestar_console_help_words() {
    # $1: subcommands | options | choices; $2: an option (for choices);
    # the rest: the program and the subcommand path.
    local what=$1 option=$2
    shift 2
    "$@" --help 2>/dev/null |
        awk -v what="$what" -v option="$option" -f /usr/share/lodestar/console-help-words.awk
}

_lodestar_console() {
    local current=${COMP_WORDS[COMP_CWORD]}
    local previous=${COMP_WORDS[COMP_CWORD - 1]}
    local program=${COMP_WORDS[0]}
    local path=() word i subcommands
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        subcommands=$(_lodestar_console_help_words subcommands "" "$program" "${path[@]}")
        if [[ " ${subcommands//$'\n'/ } " == *" $word "* ]]; then
            path+=("$word")
        fi
    done
    if [[ $previous == --* ]]; then
        local choices
        choices=$(_lodestar_console_help_words choices "$previous" "$program" "${path[@]}")
        if [[ -n $choices ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$choices" -- "$current")
            return
        fi
    fi
    local words
    if [[ $current == -* ]]; then
        words=$(_lodestar_console_help_words options "" "$program" "${path[@]}")
    else
        words=$(_lodestar_console_help_words subcommands "" "$program" "${path[@]}")
    fi
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$current")
}

complete -F _lodestar_console lodestar-console
