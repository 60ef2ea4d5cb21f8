"""Ends all that a run started, whatever process group or session it made, and proves that a
signal ends a command so: in time, with its status, leaving nothing.

    python3 scripts/reaper.py exec COMMAND [ARG...]
    python3 scripts/reaper.py end PID [PREFIX...]
    python3 scripts/reaper.py stop --signal SIG --status N --within SECONDS [--group]
        [--again SIG] [--wait-file GLOB | --wait-line FILE REGEX] [--pause SECONDS]
        [--folder DIR]... [--settle SECONDS] [--log FILE] [--cwd DIR] -- COMMAND [ARG...]

exec runs COMMAND as a subreaper. A subreaper gets back every orphan of its descendants, where
init would get it otherwise, so that every process a run started, or that a process it started
started, stays its descendant while it runs: a walk of /proc from the run finds them all, though
they left its process group and session. The attribute lasts through exec, so that a script made
one by exec carries it (.ci/run). end ends every descendant of PID, and stops each wine
prefix given (stop_wine).

stop runs COMMAND in a group of its own, as a subreaper. Once a path matches GLOB, or a line of
FILE the extended REGEX (with neither, at once), and --pause seconds more, SIG goes to COMMAND
(with --group, to its group, as Ctrl-C sends it), and --again 0.4 s later, as a second Ctrl-C.
COMMAND must exit with N (a shell's status: 128 and the signal's number) within --within seconds,
to a tenth, and within --settle seconds leave nothing (see left_by). Exit 0 says so in a line;
1 shows the log, then a line naming what failed; 2 is a wrong command line. Paths are read from
the caller's folder. check-release.py imports this module.
"""

import argparse
import contextlib
import ctypes
import glob
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
# What the processes sent TERM have to end, running their own clean-up, before they are killed;
# and then how long KILL may take, after which the survivors are named. A process in an
# uninterruptible wait (a FUSE file system's) ends only once that wait ends.
GRACE_SECONDS = 5
KILL_SECONDS = 5
STOPS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)
SHM = "/dev/shm"
WINE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests/wine.sh")


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"prctl(PR_SET_CHILD_SUBREAPER): {os.strerror(error)}")


def read(path, how=lambda path: pathlib.Path(path).read_bytes().decode(errors="replace")):
    """A file's text (a link's, with os.readlink; a folder's names, with os.listdir), or None
    where it cannot be read."""
    with contextlib.suppress(OSError):
        return how(path)


def command_line(process):
    line = read(f"/proc/{process}/cmdline")
    return line.replace("\0", " ").strip() if line else f"process {process}"


def variable(process, name):
    """The values of a variable in the environment of a process, where it can be read."""
    environment = (read(f"/proc/{process}/environ") or "").split("\0")
    return [setting[len(name) + 1 :] for setting in environment if setting.startswith(name + "=")]


def processes():
    """Each live process's parent and name. A zombie is left out: it has ended, and no child."""
    table = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        stat = read(f"/proc/{entry}/stat")
        if stat:
            # The command's name, in parentheses, may hold spaces and parentheses of its own.
            state, parent = stat[stat.rindex(")") + 2 :].split()[:2]
            if state != "Z":
                table[int(entry)] = (int(parent), stat[stat.index("(") + 1 : stat.rindex(")")])
    return table


def descendants(root):
    """The live descendants of root, but the caller and its own ancestors."""
    table = processes()
    spared, process = set(), os.getpid()
    while process not in (0, root):
        spared.add(process)
        process = table.get(process, (0,))[0]
    found = set()
    for process, (ancestor, _) in table.items():
        while ancestor not in (0, 1, root):
            ancestor = table.get(ancestor, (0,))[0]
        if ancestor == root and process not in spared:
            found.add(process)
    return found


def _signal_all(processes_, number):
    for process in processes_:
        with contextlib.suppress(ProcessLookupError):
            os.kill(process, number)


def stop_wine(prefixes):
    """Starts the stop of each of the wine prefixes that is there, side by side, by tests/wine.sh,
    which ends its server and every program of it, as the prefix's owner, whose server it is:
    wine's services take no TERM, and would hold an end through its grace, and a server that is
    killed leaves its folder in /tmp. The owner may not read this clone, so the script reaches
    it as a file open already. Returns the stops."""
    stops = []
    with open(WINE, "rb") as script:
        for prefix in prefixes:
            with contextlib.suppress(OSError):
                owner = os.stat(prefix)
                account = [] if owner.st_uid == os.geteuid() else [
                    "setpriv", f"--reuid={owner.st_uid}", f"--regid={owner.st_gid}",
                    "--clear-groups"]
                stops.append(subprocess.Popen(
                    account + ["sh", f"/dev/fd/{script.fileno()}", prefix, "--stop"],
                    stdin=subprocess.DEVNULL, pass_fds=[script.fileno()]))
    return stops


def end_descendants(root=None, prefixes=()):
    """Sends TERM to every descendant of root (this process, if None) once, so that each runs
    its own clean-up, and KILLs whatever runs still after the grace, new processes included;
    beside it, stops the wine prefixes given. Raises RuntimeError, naming them, if some still
    run after that."""
    root = os.getpid() if root is None else root
    found = descendants(root)
    _signal_all(found, signal.SIGTERM)
    # A stopped process would take its TERM only once continued.
    _signal_all(found, signal.SIGCONT)
    # Started after the TERM, so that they are not sent it; they are waited for as the rest is,
    # and a stop that outlasts the grace is killed as the rest is.
    stops = stop_wine(prefixes)
    deadline = time.monotonic() + GRACE_SECONDS
    while (left := descendants(root)) and time.monotonic() < deadline:
        time.sleep(0.02)
    deadline = time.monotonic() + KILL_SECONDS
    while left := descendants(root):
        if time.monotonic() > deadline:
            raise RuntimeError("these would not end: " + "; ".join(map(command_line, left)))
        _signal_all(left, signal.SIGKILL)
        time.sleep(0.02)
    for stop in stops:
        stop.wait()


def _under(path, folder):
    return path is not None and (path == folder or path.startswith(folder.rstrip("/") + "/"))


def places(process):
    """The folder a process works in, its root and its WINEPREFIX, where they can be read."""
    links = [read(f"/proc/{process}/{link}", os.readlink) for link in ("cwd", "root")]
    return links + variable(process, "WINEPREFIX")


def naming(folders, spared=()):
    """Each process, but those spared, that names one of the folders in its command line, or
    works in it, or has it for its root or its WINEPREFIX: a phrase each."""
    found = []
    for process in set(processes()) - set(spared):
        line = command_line(process)
        for folder in folders:
            mention = r"(?<![^\s=:'\"])" + re.escape(folder) + r"(?![^\s/'\";:])"
            if re.search(mention, line) or any(_under(at, folder) for at in places(process)):
                found.append(f"a process names {folder}: {line}")
    return found


def mounts(folders, process="self"):
    """What is mounted under the folders, as the mount table of a process (its namespace's)
    names it, deepest first."""
    points = []
    for entry in (read(f"/proc/{process}/mounts") or "").splitlines():
        # Space, tab, newline and backslash are octal escapes there.
        point = re.sub(r"\\([0-7]{3})", lambda code: chr(int(code[1], 8)), entry.split(" ")[1])
        points += [point] if any(_under(point, folder) for folder in folders) else []
    return sorted(points, key=len, reverse=True)


def _shm_made_and_held(processes_, before):
    """The entries of /dev/shm that were not there before (those are the caller's) and that
    these processes work in, hold open or mapped, or name in their command lines."""
    held, mapped = set(), set()
    for process in processes_:
        paths = places(process) + re.findall(SHM + r"/[^\s/'\";:=]+", command_line(process))
        paths += [read(f"/proc/{process}/fd/{fd}", os.readlink)
                  for fd in read(f"/proc/{process}/fd", os.listdir) or []]
        # A file mapped and then closed is held by its mapping alone, whose name may be another:
        # a POSIX semaphore is made under a name of its own, mapped, and then linked to its name.
        mapped.update(int(line.split()[4]) for line in
                      (read(f"/proc/{process}/maps") or "").splitlines() if SHM in line)
        for path in paths:
            if _under(path, SHM) and path != SHM and not path.endswith(" (deleted)"):
                held.add(path[len(SHM) + 1 :].split("/")[0])
    for name in set(read(SHM, os.listdir) or []) - before:
        with contextlib.suppress(OSError):
            held.update([name] if os.lstat(f"{SHM}/{name}").st_ino in mapped else [])
    return {f"{SHM}/{name}" for name in held - before}


def _contents(folder):
    return {os.path.join(top, name) for top, folders, files in os.walk(folder)
            for name in folders + files}


def left_by(folders, shm_held, contents):
    """What the run left, each said in a phrase: a descendant (this is a subreaper); a process
    that names a folder or a /dev/shm entry held (see naming); that entry; what a folder did not
    hold at the start; a mount under a folder, read in each mount namespace's own table."""
    table, running = processes(), descendants(os.getpid())
    left = [f"it left running: {command_line(process)}" for process in sorted(running)]
    # This script and its callers name the folders, and are not the run.
    spared, process = set(running), os.getpid()
    while process > 0:
        spared.add(process)
        process = table.get(process, (0,))[0]
    left += naming(folders + sorted(shm_held), spared)
    # Each mount namespace is read once, through any of its processes: most share one.
    here = read("/proc/self/ns/mnt", os.readlink)
    namespaces = {here: "self"}
    for process in table:
        namespaces.setdefault(read(f"/proc/{process}/ns/mnt", os.readlink) or process, process)
    for namespace, process in namespaces.items():
        where = "" if namespace == here else f", in the namespace of {command_line(process)}"
        left += [f"{point} is mounted{where}" for point in mounts(folders, process)]
    left += [f"{path} is left" for path in sorted(shm_held) if os.path.lexists(path)]
    for folder in folders:
        left += [f"{path} is left" for path in sorted(_contents(folder) - contents[folder])]
    return left


class Failed(Exception):
    pass


def ignore_stops():
    for number in STOPS:
        signal.signal(number, signal.SIG_IGN)


def exit_on_stops():
    """Makes HUP, INT, QUIT and TERM exit with 128 and their number, raising SystemExit, but
    those that the caller ignored (nohup's HUP), which stay so, as a shell's trap leaves them.
    The exit ignores them all: a second signal, such as a user's second Ctrl-C, does not cut the
    clean-up that follows short."""
    def stopped(number, _):
        ignore_stops()
        sys.exit(128 + number)

    for number in STOPS:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, stopped)


def _start():
    # Whatever the caller ignored (nohup, or `&` in sh), so that the command's traps are set, as
    # they are for a user's.
    os.setpgid(0, 0)
    for number in STOPS:
        signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)


def _stop(options, log):
    """Stops the command: returns its seconds, to a tenth, or raises Failed."""
    folders = [os.path.realpath(folder) for folder in options.folder]
    contents = {folder: _contents(folder) for folder in folders}
    shm_before = set(read(SHM, os.listdir) or [])
    if options.wait_line:
        # By grep, so that REGEX means what it means to the shell scripts that give it.
        grep = ["grep", "-qE", "--", options.wait_line[1], options.wait_line[0]]
        what = "{} had a line of {}".format(*options.wait_line)
        ready = lambda: subprocess.run(grep, env={"LC_ALL": "C"},
                                       stderr=subprocess.DEVNULL).returncode == 0
    else:
        what = f"{options.wait_file} was there"
        ready = lambda: options.wait_file is None or bool(glob.glob(options.wait_file))
    try:
        child = subprocess.Popen(options.command, stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT, cwd=options.cwd, preexec_fn=_start)
    except OSError as error:
        raise Failed(f"it did not start: {error}") from None
    shell = lambda status: 128 - status if status < 0 else status
    # Seen without reaping it, so that neither its number nor its group's is another process's
    # when --again is sent.
    ended = lambda: os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    while not ready():
        if child.poll() is not None:
            raise Failed(f"it ended with {shell(child.returncode)} before {what}")
        time.sleep(0.1)
    time.sleep(options.pause)
    shm_held = _shm_made_and_held(descendants(os.getpid()), shm_before)
    if ended():
        raise Failed(f"it ended with {shell(child.wait())} before the signal")
    send = os.killpg if options.group else os.kill
    started = time.monotonic()
    send(child.pid, options.signal)
    again, end = options.again, None
    while end is None or again:
        now = time.monotonic()
        end = now if end is None and ended() else end
        if again and now >= started + 0.4:
            with contextlib.suppress(ProcessLookupError):
                send(child.pid, again)
            again = None
        if end is None and now > started + options.within + 0.1:
            raise Failed(f"it did not end within {options.within:g} s")
        time.sleep(0.01)
    tenths, status = int((end - started) * 10), shell(child.wait())
    seconds = f"{tenths // 10}.{tenths % 10}"
    if status != options.status:
        raise Failed(f"it ended in {seconds} s with {status}, not {options.status}")
    deadline = time.monotonic() + options.settle
    while left := left_by(folders, shm_held, contents):
        if time.monotonic() > deadline:
            raise Failed(f"it ended in {seconds} s with {status}, but " + "; ".join(left))
        time.sleep(0.1)
    return seconds


def _signal(name):
    for number in signal.Signals:
        if name.upper() in (str(number.value), number.name, number.name[3:]):
            return number
    raise argparse.ArgumentTypeError(f"no signal {name}")


def stop(arguments):
    parser = argparse.ArgumentParser(prog="reaper.py stop", usage=__doc__.split("\n\n")[1])
    for name, kind in (("signal", _signal), ("status", int), ("within", float)):
        parser.add_argument("--" + name, type=kind, required=True)
    parser.add_argument("--group", action="store_true")
    parser.add_argument("--again", type=_signal)
    waits = parser.add_mutually_exclusive_group()
    waits.add_argument("--wait-file")
    waits.add_argument("--wait-line", nargs=2)
    for name, kind, default in (("pause", float, 0), ("settle", float, 5), ("log", str, None),
                                ("cwd", str, None)):
        parser.add_argument("--" + name, type=kind, default=default)
    parser.add_argument("--folder", action="append", default=[])
    parser.add_argument("command", nargs="+")
    options = parser.parse_args(arguments)
    become_subreaper()
    # A signal to this script ends what it started too (below).
    exit_on_stops()
    # On one line, whatever the command's words hold.
    told = " ".join(" ".join(options.command).split()) + " sent " + options.signal.name[3:]
    log = open(options.log, "wb") if options.log else None
    try:
        seconds = _stop(options, log)
    except Failed as error:
        if log:
            log.close()
            sys.stderr.write(read(options.log) or "")
        print(f"reaper.py: {told}: {error}", file=sys.stderr)
        return 1
    finally:
        try:
            end_descendants()
        except RuntimeError as error:
            print(f"reaper.py: {error}", file=sys.stderr)
    print(f"reaper.py: {told} ended in {seconds} s with {options.status}, leaving nothing")
    return 0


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
    if len(arguments) >= 2 and arguments[0] == "end" and arguments[1].isdigit():
        try:
            end_descendants(int(arguments[1]), arguments[2:])
        except RuntimeError as error:
            sys.exit(f"reaper.py: {error}")
        return 0
    if arguments[:1] == ["stop"]:
        return stop(arguments[1:])
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
