# shellcheck shell=sh
# Sourced by release.sh and read-release.sh, whose steps a signal must end at once:
#
#   run COMMAND [ARG...]   runs a command with no standard input in a process group of its own,
#                          and returns its status
#   end_step               ends the group of the step that runs, if one does, and waits for it
#
# Waiting for the step in the background lets a trap run as soon as its signal comes, and the
# group lets end_step end whatever the step started. A signal's trap that exits runs the EXIT
# trap too, in dash as in bash: each script ends its step there.

step=
run() {
    setsid "$@" </dev/null &
    step=$!
    status=0
    wait "$step" || status=$?
    step=
    return $status
}
end_step() {
    if [ -n "$step" ]; then
        kill -s TERM -- "-$step" 2>/dev/null || true
        wait "$step" 2>/dev/null || true
    fi
}
