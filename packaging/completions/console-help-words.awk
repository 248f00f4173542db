# Reads lodestar-console's --help at one level and prints, one a line, its
# subcommands (what=subcommands), its options (what=options), or the
# choices an option takes (what=choices, option=--name). Shared by the bash
# and zsh completions, so both follow the program's own help.
/^Subcommands:/ { section = "subcommands"; next }
/^Options:/ { section = "options"; next }
/^$/ { section = ""; next }
section == "subcommands" && what == "subcommands" && $1 ~ /^[a-z]/ { print $1 }
section == "options" && what == "options" {
    n = split($1, names, ",")
    for (i = 1; i <= n; i++) if (names[i] ~ /^--/) print names[i]
}
section == "options" && what == "choices" && index($1, option) > 0 {
    if (match($0, /\{[^}]*\}/)) {
        n = split(substr($0, RSTART + 1, RLENGTH - 2), choices, ",")
        for (i = 1; i <= n; i++) print choices[i]
    }
}
