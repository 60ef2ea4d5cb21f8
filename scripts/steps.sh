# shellcheck shell=sh
# Sourced by the scripts that make, read and check a release, whose steps a signal must end at
# once, and which refuse to start where a tool they run is missing or broken:
#
#   run COMMAND [ARG...]   runs a command with no standard input in a process group of its own,
#                          and returns its status
#   on_exit CLEAN_UP       runs the function CLEAN_UP whatever ends the script: HUP, INT, QUIT
#                          and TERM exit with 128 and their number, and a signal that comes
#                          while it runs (a second Ctrl-C) is ignored, so that it runs to its end
#   as_subreaper "$0" "$@" makes the script a subreaper (scripts/reaper.py), by exec, before
#                          it has changed folder: set scripts to the folder of steps.sh first
#   end_all [PID [PREFIX...]]
#                          ends every process that the script (or PID) started and that runs
#                          still, in whatever group or session, giving each a grace to clean up,
#                          and stops each wine prefix given that is there, beside it
#   tools_run PROBE...     exits with 3, naming each tool of the probes that does not run here
#   release_tools PROBE... so, for the tools that a release runs and those given
#
# Waiting for the step in the background lets a trap run as soon as its signal comes, and the
# group keeps Ctrl-C, which the terminal sends to the script's group, from the step: the script
# decides what ends first. A signal's trap that exits runs the EXIT trap too, in dash as in bash:
# each script ends its steps there, by end_all.

run() {
    setsid "$@" </dev/null &
    status=0
    wait $! || status=$?
    return $status
}

# The Python of the probes below, whatever PATH the script was given.
# shellcheck disable=SC2154 # scripts: set by the caller
as_subreaper() {
    [ "${QUENDRILL_SUBREAPER:-}" != $$ ] || return 0
    tools_run "python3 python3 --version"
    QUENDRILL_SUBREAPER=$$
    export QUENDRILL_SUBREAPER
    # Bash, which sets BASH, runs a bash script again; sh, which does not, a POSIX one.
    exec "$(PATH=/usr/bin:/bin && command -v python3)" "$scripts/reaper.py" exec \
        "${BASH:-/bin/sh}" "$@"
}
# Its status is reaper.py's, which names what would not end.
# shellcheck disable=SC2154 # scripts: set by the caller
end_all() {
    ending=${1:-$$}
    [ $# -eq 0 ] || shift
    "$(PATH=/usr/bin:/bin && command -v python3)" "$scripts/reaper.py" end "$ending" "$@"
}

on_exit() {
    # shellcheck disable=SC2064 # the function is known now
    trap "trap '' HUP INT QUIT TERM; $1" EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 131' QUIT
    trap 'exit 143' TERM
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
        "gzip gzip --version" "zip zip -v" "unzip unzip -v" "util-linux setsid --version"
}
