#!/bin/sh
# help2man's view of a program: runs PROGRAM OPTION and rewrites its usage block
# ("usage: FORM" with indented continuation lines and further forms) into the
# "Usage: FORM" / "  or: FORM" lines that help2man turns into the SYNOPSIS.
#   help2man-usage.sh PROGRAM OPTION
prog=$1
shift
"$prog" "$@" | awk -v name="$(basename "$prog")" '
    NR == 1 && sub(/^[Uu]sage: +/, "Usage: ") { form = $0; usage = 1; next }
    usage && /^ +[^ ]/ {
        line = $0
        sub(/^ +/, "", line)
        if (index(line, name " ") == 1) { print form; form = "  or: " line }
        else form = form " " line
        next
    }
    usage { print form; usage = 0 }
    { print }
    END { if (usage) print form }'
