#!/bin/sh
# Prints the commands of one section of a Markdown document, the one that begins with the line
# "## HEADING" and ends at the next "## " heading: each line indented by exactly four spaces (in
# Markdown, a code block; one inside a list item is indented further), without those spaces, one
# a line, in the order given. With --installs, it prints instead the section's backquoted
# `apt-get install ...` phrases, which may break across lines of the text, one a line, in the
# order given. It fails where the document has no such section. The scripts that run the
# documents' commands read them by this alone, and .ci/checks.sh's doc_commands checks what it
# prints.
#
#   scripts/doc-commands.sh [--installs] FILE HEADING
set -eu

usage() {
    sed -n '/^#   scripts/s/^#   //p' "$0"
}
what=commands
case ${1:-} in
--help)
    usage
    exit 0
    ;;
--installs)
    what=installs
    shift
    ;;
-*)
    usage >&2
    exit 2
    ;;
esac
if [ $# -ne 2 ] || [ -z "$2" ] || [ "${1#-}" != "$1" ]; then
    usage >&2
    exit 2
fi
if ! [ -f "$1" ] || ! [ -r "$1" ]; then
    echo "doc-commands.sh: no document to read: $1" >&2
    exit 1
fi

# In the C locale, whatever the caller's: awk then reads bytes, never characters.
# shellcheck disable=SC2016 # the backquotes of Markdown
LC_ALL=C awk -v heading="## $2" -v what="$what" '
    /^## / { inside = ($0 == heading); found = found || inside; next }
    !inside { next }
    what == "commands" && /^    [^ ]/ { print substr($0, 5); next }
    what == "installs" { sub(/^ +/, ""); text = text " " $0 }
    END {
        if (!found) {
            print "doc-commands.sh: " FILENAME " has no section \"" heading "\"" | "cat >&2"
            close("cat >&2")
            exit 1
        }
        while (match(text, /`apt-get install [^`]*`/)) {
            phrase = substr(text, RSTART + 1, RLENGTH - 2)
            gsub(/ +/, " ", phrase)
            print phrase
            text = substr(text, RSTART + RLENGTH)
        }
    }' "$1"
