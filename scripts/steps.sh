# shellcheck shell=sh
# Sourced by the scripts that make and read a release, whose steps a signal must end at once,
# and which refuse to start where a tool they run is missing or broken:
#
#   takes_no_arguments "$0" "$@"
#                          for a script that takes none, before it makes anything: --help alone
#                          prints its usage, its opening's lines "#   " and a path, and exits
#                          with 0; any other argument prints it to standard error, and exits 2
#   lead_group "$0" "$@"   makes the script the leader of a process group of its own, by exec,
#                          before it has changed folder, unless it leads one already or is
#                          given one (QUENDRILL_GROUP): set scripts to the folder of steps.sh
#                          first
#   run COMMAND [ARG...]   runs a command with no standard input as a job of the script's group,
#                          and returns its status
#   on_signal CLEAN_UP     runs the function CLEAN_UP whatever ends the script, with the status
#                          it ends with in $ending; HUP, INT, QUIT and TERM exit with 128 and their
#                          number, and once CLEAN_UP runs they are ignored, a second Ctrl-C
#                          too, and so is USR1 (scripts/release.sh); a command of CLEAN_UP that
#                          fails does not end it (set +e)
#   term_steps             sends TERM to the script's group, where the script leads it, or else
#                          to its running step; for CLEAN_UP, which then waits for its jobs and
#                          only then stops its wine prefixes, so that no step of its own starts
#                          a server after the stop
#   tools_run PROBE...     exits with 3, naming each tool of the probes that does not run here
#   release_tools PROBE... so, for the tools that a release runs and those given
#
# Every step runs in the script's group, as a non-interactive shell's background jobs do, so
# that a TERM to the group reaches each and all that it runs, by the shell's own job control.
# Waiting for the step in the background lets a trap run as soon as its signal comes. Those jobs
# ignore INT and QUIT, as a shell makes them: Ctrl-C reaches the script, which decides what ends
# first. A signal's trap that exits runs the EXIT trap too, in dash as in bash.

takes_no_arguments() {
    usage_of=$1
    shift
    [ $# -gt 0 ] || return 0
    if [ "$*" = --help ]; then
        sed -n '/^#   [^ ]*\//s/^#   //p' "$usage_of"
        exit 0
    fi
    sed -n '/^#   [^ ]*\//s/^#   //p' "$usage_of" >&2
    exit 2
}

# A script leads a process group of its own, so that a TERM to its group reaches its own steps
# alone, not its caller's shell or CTest, which lead the group it starts in. A script that
# another gives QUENDRILL_GROUP, that script's group, stays a step of that group instead. Run
# again, it finds itself placed (QUENDRILL_PLACED) and its group's leader (QUENDRILL_LEADER).
# shellcheck disable=SC2154 # scripts: set by the caller
lead_group() {
    [ "${QUENDRILL_PLACED:-}" != $$ ] || return 0
    tools_run "python3 python3 --version"
    # Bash, which sets BASH, runs a bash script again; sh, which does not, a POSIX one.
    exec "$(PATH=/usr/bin:/bin && command -v python3)" -c '
import os, sys
if os.getpgid(0) != os.getpid() and os.environ.pop("QUENDRILL_GROUP", "") != str(os.getpgid(0)):
    os.setpgid(0, 0)
os.environ.update(QUENDRILL_PLACED=str(os.getpid()), QUENDRILL_LEADER=str(os.getpgid(0)))
os.execv(sys.argv[1], sys.argv[1:])' "${BASH:-/bin/sh}" "$@"
}

run() {
    "$@" </dev/null &
    step=$!
    status=0
    wait $step || status=$?
    return $status
}

on_signal() {
    # shellcheck disable=SC2064,SC2154 # the function is known now; ending is set in the trap
    trap "ending=\$?; set +e; trap '' HUP INT QUIT TERM USR1; $1; exit \$ending" EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 131' QUIT
    trap 'exit 143' TERM
}

# A script that leads no group is a step of one that does, whose end reaches its steps too: a
# TERM to that group would cut short what the leader runs as it ends. The script's own TERM is
# ignored by then (on_signal).
term_steps() {
    if [ "${QUENDRILL_LEADER:-}" = $$ ]; then
        kill -s TERM 0
    elif [ -n "${step:-}" ]; then
        kill -s TERM "$step" 2>/dev/null || true
    fi
}

# Each probe is "INSTALL COMMAND...": what installs a tool, a Debian package or a script of this
# project's (*.sh), and a command that only tells the tool's version. It is run, not looked up,
# so that a tool that is there but cannot run is caught too, in the folder the caller is in, as
# the releases' builds and reads run their tools: with PATH=/usr/bin:/bin and no other
# environment. Status 3 is a tool of this host's, which neither a broken package nor a failed
# test (1) nor a wrong command line (2) is.
tools_run() {
    tools_failed=
    for probe in "$@"; do
        tool_install=${probe%% *}
        probe=${probe#* }
        case $tool_install in
        *.sh) ;;
        *) tool_install="apt-get install $tool_install" ;;
        esac
        tool_status=0
        # shellcheck disable=SC2086 # a command of words
        tool_said=$(env -i PATH=/usr/bin:/bin LC_ALL=C $probe 2>&1 </dev/null) ||
            tool_status=$?
        if [ $tool_status -ne 0 ]; then
            tool_said=$(echo "$tool_said" | tail -n 1)
            echo "${0##*/}: ${probe%% *} is missing or broken here: '$probe' exited with" \
                "$tool_status${tool_said:+, saying: $tool_said}. $tool_install" >&2
            tools_failed=yes
        fi
    done
    [ -z "$tools_failed" ] || exit 3
}
# What release.sh runs, itself and through the builds, the suites and read-release.sh, from the
# clone's root.
release_tools() {
    tools_run "$@" "git git --version" "cmake cmake --version" "cmake ctest --version" \
        "cmake cpack --version" "make make --version" "g++ g++ --version" \
        "scripts/install-mingw-w64-i686.sh i686-w64-mingw32-g++-win32 --version" \
        "scripts/install-mingw-w64-i686.sh tests/wine.sh --which" \
        "binutils-mingw-w64-i686 i686-w64-mingw32-objdump --version" \
        "binutils readelf --version" "python3 python3 --version" "strace strace -V" \
        "groff-base groff --version" "man-db lexgrog --version" "tar tar --version" \
        "gzip gzip --version" "zip zip -v" "unzip unzip -v"
}
