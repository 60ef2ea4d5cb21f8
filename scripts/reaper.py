"""Ends all that a run started, whatever process group or session it made.

    python3 scripts/reaper.py exec COMMAND [ARG...]   runs COMMAND as a subreaper
    python3 scripts/reaper.py end PID                 ends every descendant of PID

A subreaper gets back every orphan of its descendants, where init would get it otherwise, so
that every process a run started, or that a process it started started, stays its descendant
while it runs: a walk of /proc from the run finds them all, though they left its process group
and session. The attribute lasts through exec, so that a script made one by `exec` carries it
(scripts/steps.sh). check-release.py and stopcheck.py import this module.
"""

import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
# What the processes sent TERM have to end, running their own clean-up, before they are killed;
# and then how long KILL may take, after which the survivors are named. A process in an
# uninterruptible wait (a FUSE file system's) ends only once that wait ends.
GRACE_SECONDS = 5
KILL_SECONDS = 5


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"prctl(PR_SET_CHILD_SUBREAPER): {os.strerror(error)}")


def _parents():
    """Each live process's parent, and the Pythons among them. A zombie is left out: it has ended,
    and no child."""
    parents = {}
    pythons = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                text = stat.read()
        except OSError:
            continue
        # The command's name, in parentheses, may hold spaces and parentheses of its own.
        state, parent = text[text.rindex(b")") + 2 :].split()[:2]
        if state != b"Z":
            parents[int(entry)] = int(parent)
            if text[text.index(b"(") + 1 :].startswith(b"python"):
                pythons.add(int(entry))
    return parents, pythons


def _ends_of(root, pythons):
    """The processes that end the descendants of root as this one does (end PID)."""
    found = set()
    for process in pythons:
        try:
            with open(f"/proc/{process}/cmdline", "rb") as cmdline:
                arguments = cmdline.read().split(b"\0")[:-1]
        except OSError:
            continue
        if arguments[-3:-2] and arguments[-3].endswith(b"reaper.py"):
            if arguments[-2:] == [b"end", str(root).encode()]:
                found.add(process)
    return found


def descendants(root):
    """The live descendants of root, but the caller and its own ancestors, and each other end of
    root's and its ancestors: two ends at once, as when a step that failed ends the rest while the
    script does, would otherwise end each other, and the status of the step that failed."""
    parents, pythons = _parents()
    spared = set()
    for process in _ends_of(root, pythons) | {os.getpid()}:
        while process not in (0, root):
            spared.add(process)
            process = parents.get(process, 0)
    found = set()
    for process in parents:
        ancestor = parents[process]
        while ancestor not in (0, 1, root):
            ancestor = parents.get(ancestor, 0)
        if ancestor == root and process not in spared:
            found.add(process)
    return found


def _signal_all(processes, number):
    for process in processes:
        try:
            os.kill(process, number)
        except ProcessLookupError:
            pass


def _ended_within(root, seconds):
    deadline = time.monotonic() + seconds
    while descendants(root):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def end_descendants(root=None):
    """Sends TERM to every descendant of root (this process, if None) once, so that each runs
    its own clean-up, and KILLs whatever runs still after the grace, new processes included.
    Raises RuntimeError, naming them, if some still run after that."""
    root = os.getpid() if root is None else root
    found = descendants(root)
    _signal_all(found, signal.SIGTERM)
    # A stopped process would take its TERM only once continued.
    _signal_all(found, signal.SIGCONT)
    if _ended_within(root, GRACE_SECONDS):
        return
    deadline = time.monotonic() + KILL_SECONDS
    while left := descendants(root):
        if time.monotonic() > deadline:
            names = []
            for process in sorted(left):
                try:
                    with open(f"/proc/{process}/cmdline", "rb") as cmdline:
                        names.append(cmdline.read().replace(b"\0", b" ").decode(errors="replace"))
                except OSError:
                    pass
            raise RuntimeError("these would not end: " + "; ".join(names))
        _signal_all(left, signal.SIGKILL)
        time.sleep(0.02)


def main(arguments):
    if len(arguments) >= 2 and arguments[0] == "exec":
        become_subreaper()
        # Python ignores these two at its start, and an ignored signal stays so through exec:
        # the script, and all it runs, would otherwise meet a closed pipe or a file size limit
        # as a write error, never as the signal (`exec sh -c 'yes | head -n 1'` shows it; no
        # check runs it, and the suite's Python restores both for the programs it runs).
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        os.execvp(arguments[1], arguments[1:])
    if len(arguments) == 2 and arguments[0] == "end" and arguments[1].isdigit():
        try:
            end_descendants(int(arguments[1]))
        except RuntimeError as error:
            sys.exit(f"reaper.py: {error}")
        return
    sys.exit(__doc__.split("\n\n")[1])


if __name__ == "__main__":
    main(sys.argv[1:])
