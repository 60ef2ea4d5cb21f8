#!/bin/sh
# Wine as the tests use it, for the suite in the build tree and for the release check alike: a
# prefix of their own, without Mono or Gecko, which a console program never needs and a new
# prefix would offer to download, and without the menu builder, which would write the prefix's
# programs into menus and file associations in the user's home.
#
#   wine.sh [--dlls FOLDER]... PREFIX --start         makes the prefix if needed and starts a
#                                                     server for the suite
#   wine.sh [--dlls FOLDER]... PREFIX --finish        waits for that server to end by itself
#   wine.sh [--dlls FOLDER]... PREFIX --stop          stops the prefix's server now
#   wine.sh [--dlls FOLDER]... PREFIX PROGRAM ARG...  runs a Windows program there
#   wine.sh --which                                   prints the wine and the wineserver used
#
# PREFIX may be relative to the current folder. Each FOLDER (a Windows path, such as
# Z:/usr/lib/...) is searched for DLLs, as Windows searches PATH: a program linked against the
# shared run-time needs the cross compiler's.
set -eu
unset CDPATH # .ci/run says why

help() { sed -n '/^#   wine.sh/,/^#$/s/^#   //p' "$0"; }
usage() {
    help >&2
    exit 2
}
if [ $# -eq 1 ] && [ "$1" = --help ]; then
    help
    exit 0
fi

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
# The prefixes are 32-bit, whatever WINEARCH the caller exported.
WINEARCH=win32
WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=
export WINEARCH WINEPATH WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINESERVER
# Wine maps a path of this host's to a Windows one by the locale's character set, which in the C
# locale has no letter beyond ASCII: with such a letter in the prefix's path or in what it runs,
# and a locale that is not UTF-8, wine could not load even its own DLLs. It runs in C.UTF-8 then.
if [ "$(locale charmap 2>/dev/null)" != UTF-8 ] &&
    printf '%s' "$WINEPREFIX $*" | LC_ALL=C grep -q '[^ -~]'; then
    LC_ALL=C.UTF-8
    export LC_ALL
fi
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

# The socket on which the prefix's server takes its clients, in the folder that wine names after
# the prefix's device and inode, inside its own; it is there while the server runs.
server_socket() {
    folder=$(server_folder) || return 1
    id=$(stat -L -c '%D %i' "$WINEPREFIX") || return 1
    printf '%s/server-%s-%x/socket' "$folder" "${id% *}" "${id#* }"
}

# Wine's own stop: the server kills every program of the prefix and ends, and --wait returns
# once it has. A program that was starting as its server ended starts another, which goes the
# same way, a few times at most: after a server that it stopped, the stop watches a second for
# the next one's socket. Where no server runs, --kill is not asked: it would make the prefix's
# file and the folder in /tmp anew, beside a stop that removes them. The server leaves its
# folder, which goes too.
stop() {
    stops=0
    while [ $stops -lt 5 ] && socket=$(server_socket) && [ -S "$socket" ]; do
        "$WINESERVER" --kill 2>/dev/null || true
        "$WINESERVER" --wait || true
        stops=$((stops + 1))
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            [ ! -S "$socket" ] || break
            sleep 0.1
        done
    done
    if folder=$(server_folder); then
        rm -rf "$folder"
    fi
}

# Waits for the server to end by itself, and then, where no run of the prefix has started
# another, removes its folder.
finish() {
    "$WINESERVER" --wait || true
    if folder=$(server_folder) && ! [ -S "$(server_socket)" ]; then
        rm -rf "$folder"
    fi
}

case $1 in
--start)
    # Creating the prefix takes long, and so does each cold start of wine. The server stays for
    # three seconds after its last program ends, so that the suite's runs, one after the other,
    # share it and its start; a run beside the suite shares it too (below), and the suite's end
    # (--finish) waits for it, rather than killing it. A run after a longer pause starts a server
    # of its own. The server and its services outlive this script, so they write to a log, never
    # to the caller's pipe or a test's terminal, which they would hold open.
    mkdir -p "$WINEPREFIX"
    log=$WINEPREFIX.start.log
    # A server already running makes wineserver exit 2, and wineboot then uses that one.
    status=0
    "$WINESERVER" --persistent=3 </dev/null >"$log" 2>&1 || status=$?
    if [ $status -ne 0 ] && [ $status -ne 2 ]; then
        cat "$log" >&2
        failed_at_start "wineserver --persistent=3" $status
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
    # Nothing stops that server where the suite is cut short by its terminal (Ctrl-C, Ctrl-\ or
    # a hangup, before the fixture's --finish), and it would leave its folder. This watcher stays
    # in the caller's group, as the server does not, until the server ends, and stops it on such
    # a signal. Python, because a shell's background job ignores INT and QUIT for good. TERM,
    # which a release's end sends its group, ends it at once: that end stops the prefix itself.
    # It says "watching" once it takes those signals, and this script waits for that, so that a
    # Ctrl-C right after it has ended is not lost.
    watching=$(python3 -c '
import os, signal, subprocess, sys
def stop(*_):
    for number in signals:
        signal.signal(number, signal.SIG_IGN)
    subprocess.run(["sh", sys.argv[1], sys.argv[2], "--stop"])
    sys.exit(0)
signals = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT)
for number in signals:
    signal.signal(number, stop)
print("watching", flush=True)
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
# The wait ignores them, so that the watcher, not its end, meets them.
subprocess.run([sys.argv[3], "--wait"],
               preexec_fn=lambda: [signal.signal(number, signal.SIG_IGN) for number in signals])
' "$0" "$WINEPREFIX" "$WINESERVER" </dev/null 2>/dev/null &)
    if [ "$watching" != watching ]; then
        echo "wine.sh: the watcher of the server of $WINEPREFIX did not start" >&2
        stop
        exit 1
    fi
    ;;
--finish)
    finish
    ;;
--stop)
    stop
    ;;
*)
    # A server of the prefix that runs already (the suite's, or another run's) serves this run
    # and stays: wineserver exits with 2 then. Otherwise the one started here ends three seconds
    # after its last program, this run's or that of another run it served; this run waits for
    # that end and removes the server's folder. A signal stops that server, with its programs.
    started=no
    trap 'trap "" HUP INT QUIT TERM; [ $started = no ] || stop; exit 129' HUP
    trap 'trap "" HUP INT QUIT TERM; [ $started = no ] || stop; exit 130' INT
    trap 'trap "" HUP INT QUIT TERM; [ $started = no ] || stop; exit 131' QUIT
    trap 'trap "" HUP INT QUIT TERM; [ $started = no ] || stop; exit 143' TERM
    status=0
    "$WINESERVER" --persistent=3 </dev/null >/dev/null 2>&1 || status=$?
    case $status in
    0) started=yes ;;
    2) ;;
    *)
        failed_at_start "wineserver --persistent=3" $status
        exit 1
        ;;
    esac
    status=0
    wine "$@" || status=$?
    # A program whose server ended under it (a stop of the prefix, which kills every program of
    # it) may exit with 0, its output cut short. A server stays three seconds after the last
    # program it serves, so that one that ends within half a second of this one was stopped,
    # as its programs were, a moment before. Its socket is no sign: it goes only as the server
    # exits, after the programs.
    if [ $status -eq 0 ] && timeout 0.5 "$WINESERVER" --wait; then
        echo "wine.sh: the server of $WINEPREFIX ended while $1 ran, which it may have cut" \
            "short" >&2
        status=1
    fi
    if [ $started = yes ]; then
        finish
    fi
    exit $status
    ;;
esac
