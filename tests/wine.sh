#!/bin/sh
# Wine as the tests use it, for the suite in the build tree and for the release check alike: a
# prefix of their own, without Mono or Gecko, which a console program never needs and a new
# prefix would offer to download, and without the menu builder, which would write the prefix's
# programs into menus and file associations in the user's home.
#
#   wine.sh [--dlls FOLDER]... PREFIX --start         makes the prefix if needed and starts a
#                                                     server for the suite
#   wine.sh [--dlls FOLDER]... PREFIX --stop          stops that server
#   wine.sh [--dlls FOLDER]... PREFIX PROGRAM ARG...  runs a Windows program there
#
# PREFIX may be relative to the current folder. Each FOLDER (a Windows path, such as
# Z:/usr/lib/...) is searched for DLLs, as Windows searches PATH: a program linked against the
# shared run-time needs the cross compiler's.
set -eu

usage() {
    sed -n '/^#   wine.sh/,/^#$/s/^#   //p' "$0" >&2
    exit 2
}
WINEPATH=
while [ $# -ge 2 ] && [ "$1" = --dlls ]; do
    WINEPATH="${WINEPATH:+$WINEPATH;}$2"
    shift 2
done
# A prefix, then what to do there.
case $# in 0 | 1) usage ;; esac
case $1 in -*) usage ;; esac
# Wine takes only an absolute prefix.
case $1 in
/*) WINEPREFIX=$1 ;;
*) WINEPREFIX=$PWD/$1 ;;
esac
shift
WINEDEBUG=-all
WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=
# Wine's server leaves a folder of its own in the temporary folder at each start: beside the
# prefix, it leaves the user's temporary folder as it was.
TMPDIR=$WINEPREFIX.tmp
mkdir -p "$TMPDIR"
export WINEPATH WINEPREFIX WINEDEBUG WINEDLLOVERRIDES TMPDIR

case $1 in
--start)
    # Creating the prefix takes long, and so does each cold start of wine. The server stays for a
    # minute after its last client ends, so that the suite's runs, one after the other, share it
    # and its start; one left running by an interrupted run will do as well. The server and its
    # services outlive this script, so they write to a log, never to the caller's pipe or a
    # test's terminal, which they would hold open.
    mkdir -p "$WINEPREFIX"
    log=$WINEPREFIX.start.log
    # A server already running makes wineserver exit 2, and wineboot then uses that one.
    { wineserver --persistent=60; wine wineboot --init; } </dev/null >"$log" 2>&1 ||
        { cat "$log" >&2; exit 1; }
    ;;
--stop)
    # Waits for the server to end, then ends any program of the prefix that outlived it, so that
    # nothing runs on in a prefix that its owner may remove next.
    wineserver --kill || true
    wineserver --wait || true
    (
        prefix=$WINEPREFIX
        unset WINEPREFIX
        for environ in /proc/[0-9]*/environ; do
            if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then
                process=${environ#/proc/}
                kill -KILL "${process%/environ}" 2>/dev/null || true
            fi
        done
    )
    ;;
*)
    exec wine "$@"
    ;;
esac
