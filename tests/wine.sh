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
#   wine.sh --which                                   prints the wine and the wineserver used
#
# PREFIX may be relative to the current folder. Each FOLDER (a Windows path, such as
# Z:/usr/lib/...) is searched for DLLs, as Windows searches PATH: a program linked against the
# shared run-time needs the cross compiler's.
set -eu
unset CDPATH # .ci/run says why

usage() {
    sed -n '/^#   wine.sh/,/^#$/s/^#   //p' "$0" >&2
    exit 2
}

# wine on PATH; wineserver on PATH, or where Debian's packages keep it (wine 10 in sid puts it
# in /usr/lib/ARCH/wine alone). Wine runs the server that WINESERVER names.
wine=$(command -v wine) || wine=
WINESERVER=$(command -v wineserver) || WINESERVER=
if [ -z "$WINESERVER" ]; then
    for candidate in /usr/lib/wine/wineserver /usr/lib/*/wine/wineserver; do
        if [ -x "$candidate" ]; then
            WINESERVER=$candidate
            break
        fi
    done
fi
# Says which of the two is missing, and fails.
found_both() {
    [ -n "$wine" ] || { echo "wine.sh: no wine on PATH" >&2; exit 1; }
    [ -n "$WINESERVER" ] || { echo "wine.sh: no wineserver on PATH, in /usr/lib/wine or in" \
        "/usr/lib/*/wine" >&2; exit 1; }
}
if [ $# -eq 1 ] && [ "$1" = --which ]; then
    found_both
    printf '%s\n' "$wine" "$WINESERVER"
    exit 0
fi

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
found_both
WINEDEBUG=-all
WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=
export WINEPATH WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINESERVER
# Where /run/user/UID cannot be opened (a container, CI, su), Debian's wine 10 crashes whenever
# TMPDIR is set, so wine never sees it. Its server then makes a folder in /tmp, which the file
# "wineserver" in the prefix names; it goes at the stop, and the folder stays as it was found.
unset TMPDIR
# That folder, if the file names one of wine's: never another, which the stop would remove.
server_folder() {
    name=$(cat "$WINEPREFIX/wineserver" 2>/dev/null) || return 1
    case $name in
    */* | "") return 1 ;;
    wine-*) echo "/tmp/$name" ;;
    *) return 1 ;;
    esac
}

# $1: what wine was asked to do, $2: the status it ended with: tells a wine that crashed.
failed_at_start() {
    if [ "$2" -gt 128 ]; then
        echo "wine.sh: wine crashed at its start: '$1' was ended by SIG$(kill -l "$(($2 - 128))")" \
            "(status $2), in the prefix $WINEPREFIX" >&2
    else
        echo "wine.sh: wine failed at its start: '$1' exited with status $2, in the prefix" \
            "$WINEPREFIX" >&2
    fi
}

# $1: a process: sets parent to its parent's, or fails where it has ended.
parent_of() {
    parent=
    {
        while read -r key value; do
            if [ "$key" = PPid: ]; then
                parent=$value
                break
            fi
        done <"/proc/$1/status"
    } 2>/dev/null
    [ -n "$parent" ]
}

stop() {
    # Waits for the server to end, then ends any program of the prefix that outlived it, so that
    # nothing runs on in a prefix that its owner may remove next. It spares this script and its
    # callers, whose environ, the one they started with, may hold the prefix's WINEPREFIX
    # whatever they unset since. One grep reads every environ, without WINEPREFIX itself, which
    # this script exports: a process a file would cost seconds on a busy machine.
    "$WINESERVER" --kill || true
    "$WINESERVER" --wait || true
    callers=" $$ "
    process=$$
    while parent_of "$process" && [ "$parent" -gt 0 ]; do
        callers="$callers$parent "
        process=$parent
    done
    for environ in $(env -u WINEPREFIX grep -lxzF "WINEPREFIX=$WINEPREFIX" /proc/[0-9]*/environ \
        2>/dev/null); do
        process=${environ#/proc/}
        process=${process%/environ}
        case $callers in *" $process "*) continue ;; esac
        kill -KILL "$process" 2>/dev/null || true
    done
    if folder=$(server_folder); then
        rm -rf "$folder"
    fi
}

# Whether a server of the prefix runs (its folder may outlive it): a process of wineserver's name
# (Debian's is wineserver32 or wineserver64) that holds a socket, on which it takes its clients,
# and works in the prefix, as it starts, or in the folder that wine names after the prefix's
# device and inode. Its --kill and --wait work there too, but hold none.
server_runs() {
    id=$(stat -L -c '%D %i' "$WINEPREFIX" 2>/dev/null) || return 1
    id=$(printf 'server-%s-%x' "${id% *}" "${id#* }")
    # A working folder is told without its links.
    physical=$(cd "$WINEPREFIX" && pwd -P) || return 1
    for process in /proc/[0-9]*; do
        { read -r name <"$process/comm"; } 2>/dev/null || continue
        case $name in wineserver*) ;; *) continue ;; esac
        case $(readlink "$process/cwd" 2>/dev/null) in "$physical" | */"$id") ;; *) continue ;; esac
        for file in "$process"/fd/*; do
            if [ -S "$file" ]; then
                return 0
            fi
        done
    done
    return 1
}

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
    status=0
    "$WINESERVER" --persistent=60 </dev/null >"$log" 2>&1 || status=$?
    if [ $status -ne 0 ] && [ $status -ne 2 ]; then
        cat "$log" >&2
        failed_at_start "wineserver --persistent=60" $status
        exit 1
    fi
    status=0
    wine wineboot --init </dev/null >>"$log" 2>&1 || status=$?
    if [ $status -ne 0 ]; then
        cat "$log" >&2
        failed_at_start "wine wineboot --init" $status
        stop
        exit 1
    fi
    ;;
--stop)
    stop
    ;;
*)
    # The program runs under a server that --start started; where none runs, the server that
    # this run starts goes with it, and so does its folder.
    if server_runs; then
        exec wine "$@"
    fi
    status=0
    wine "$@" || status=$?
    stop
    exit $status
    ;;
esac
