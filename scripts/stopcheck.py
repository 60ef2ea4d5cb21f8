"""Stops a command by a signal, and proves that it ended in time, with its status, leaving nothing.

    python3 scripts/stopcheck.py --signal SIG --status N --within SECONDS
        [--group] [--again SIG] [--wait-file GLOB | --wait-line FILE REGEX] [--pause SECONDS]
        [--folder DIR]... [--settle SECONDS] [--log FILE] [--cwd DIR] -- COMMAND [ARG...]

Once a path matches GLOB, or a line of FILE the extended REGEX (with neither, at once), and
--pause seconds more, SIG goes to COMMAND, or with --group to its group, as Ctrl-C sends it;
--again sends one more 0.4 s later, as a second Ctrl-C. COMMAND must exit with N (a shell's
status: 128 and the signal's number) within --within seconds, to a tenth; then within --settle
seconds, nothing it started may run, no process may name a --folder or a folder of /dev/shm
that the run made and held at the signal, those folders must be gone, each --folder may hold
nothing new, and no mount table may hold a mount under one. Exit 0 says so in a line; 1 shows
the log, then a line naming what failed; 2 is a wrong command line. Paths are read from the
caller's folder. run() runs it as a command of its own, so that each stop has its own subreaper.
"""

import argparse
import glob
import os
import pathlib
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reaper  # noqa: E402 # beside this script, from wherever it is run

SHM = "/dev/shm"
STOPS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


class Failed(Exception):
    pass


def _waiter(test, *options):
    test.options = list(options)  # what the command form takes for the test, for run()
    return test


def file_exists(pattern):
    return _waiter(lambda: bool(glob.glob(pattern)), "--wait-file", pattern)


def line_in(path, regex):
    # By grep, so that REGEX means what it means to the shell scripts that give it.
    grep = ["grep", "-qE", "--", regex, path]
    return _waiter(lambda: subprocess.run(grep, env={"LC_ALL": "C"}, stderr=subprocess.DEVNULL)
                   .returncode == 0, "--wait-line", path, regex)


def _read(path, read=lambda path: pathlib.Path(path).read_bytes().decode(errors="replace")):
    """A file's text (a link's, with os.readlink), or None where it cannot be read, as another
    account's entries of /proc."""
    try:
        return read(path)
    except OSError:
        return None


def _command_line(process):
    line = _read(f"/proc/{process}/cmdline")
    return line.replace("\0", " ").strip() if line else f"process {process}"


def _under(path, folder):
    return path is not None and (path == folder or path.startswith(folder.rstrip("/") + "/"))


def _places(process):
    """The folder a process works in, its root and its WINEPREFIX, where they can be read."""
    environment = (_read(f"/proc/{process}/environ") or "").split("\0")
    return [_read(f"/proc/{process}/{link}", os.readlink) for link in ("cwd", "root")] + [
        variable[11:] for variable in environment if variable.startswith("WINEPREFIX=")]


def _shm_made_and_held(processes, before):
    """The folders of /dev/shm that were not there before (those were the caller's) and that
    these processes work in, hold open or name in their command lines."""
    held = set()
    for process in processes:
        paths = _places(process) + re.findall(SHM + r"/[^\s/'\";:=]+", _command_line(process))
        for fd in _read(f"/proc/{process}/fd", os.listdir) or []:
            paths.append(_read(f"/proc/{process}/fd/{fd}", os.readlink))
        for path in paths:
            if _under(path, SHM) and path != SHM and not path.endswith(" (deleted)"):
                name = path[len(SHM) + 1 :].split("/")[0]
                held.update([f"{SHM}/{name}"] if name not in before else [])
    return held


def _contents(folder):
    return {os.path.join(top, name) for top, folders, files in os.walk(folder)
            for name in folders + files}


def _left(folders, shm_held, contents):
    """What the run left, each said in a phrase: none once it has left nothing."""
    parents = reaper._parents()
    # This script and its callers name the folders, and are not the run.
    own, process = set(), os.getpid()
    while process > 0:
        own.add(process)
        process = parents.get(process, 0)
    running = reaper.descendants(os.getpid())
    left = [f"it left running: {_command_line(process)}" for process in sorted(running)]
    tables = set()
    for process in parents:
        line = _command_line(process)
        for folder in [] if process in own | running else folders + sorted(shm_held):
            mention = r"(?<![^\s=:'\"])" + re.escape(folder) + r"(?![^\s/'\";:])"
            if re.search(mention, line) or any(_under(at, folder) for at in _places(process)):
                left.append(f"a process names {folder}: {line}")
        # Each mount namespace is read once, through any of its processes: most share one.
        table = _read(f"/proc/{process}/ns/mnt", os.readlink) or process
        mounts = "" if table in tables else _read(f"/proc/{process}/mounts") or ""
        for entry in mounts.split("\n"):
            # Space, tab, newline and backslash are octal escapes there.
            point = re.sub(r"\\([0-7]{3})", lambda code: chr(int(code.group(1), 8)),
                           (entry.split(" ") + [""])[1])
            left += [f"{point} is mounted, in the namespace of {line}"
                     for folder in folders if _under(point, folder)]
        tables.add(table)
    left += [f"{path} is left" for path in sorted(shm_held) if os.path.lexists(path)]
    for folder in folders:
        left += [f"{path} is left" for path in sorted(_contents(folder) - contents[folder])]
    return left


def _start():
    # Whatever the caller ignored (nohup, or `&` in sh), so that the command's traps are set, as
    # they are for a user's.
    os.setpgid(0, 0)
    for number in STOPS:
        signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)


def _ended(process):
    # Seen without reaping it, so that neither its number nor its group's is another process's
    # when --again is sent.
    return os.waitid(os.P_PID, process, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None


def _stop(options, log):
    """Stops the command: returns its seconds, to a tenth, or raises Failed."""
    folders = [os.path.realpath(folder) for folder in options.folder]
    contents = {folder: _contents(folder) for folder in folders}
    shm_before = set(os.listdir(SHM)) if os.path.isdir(SHM) else set()
    wait, what = (lambda: True), "it was time"
    if options.wait_file:
        wait, what = file_exists(options.wait_file), options.wait_file + " was there"
    elif options.wait_line:
        wait, what = line_in(*options.wait_line), "{} had a line of {}".format(*options.wait_line)
    elif options.wait_fd is not None:
        wait = lambda: bool(select.select([options.wait_fd], [], [], 0)[0])  # noqa: E731
    child = subprocess.Popen(options.command, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT, cwd=options.cwd, preexec_fn=_start)
    while not wait():
        if child.poll() is not None:
            raise Failed(f"it ended with {child.returncode} before {what}")
        time.sleep(0.1)
    time.sleep(options.pause)
    if _ended(child.pid):
        raise Failed(f"it ended with {child.wait()} before the signal")
    shm_held = _shm_made_and_held(reaper.descendants(os.getpid()), shm_before)
    send = os.killpg if options.group else os.kill
    started = time.monotonic()
    send(child.pid, options.signal)
    again, ended = options.again, None
    while ended is None or again:
        now = time.monotonic()
        ended = now if ended is None and _ended(child.pid) else ended
        if again and now >= started + 0.4:
            try:
                send(child.pid, again)
            except ProcessLookupError:
                pass
            again = None
        if ended is None and now > started + options.within + 0.1:
            raise Failed(f"it did not end within {options.within:g} s")
        time.sleep(0.01)
    tenths = int((ended - started) * 10)
    status = child.wait()
    status = 128 - status if status < 0 else status
    seconds = f"{tenths // 10}.{tenths % 10}"
    if status != options.status:
        raise Failed(f"it ended in {seconds} s with {status}, not {options.status}")
    deadline = time.monotonic() + options.settle
    while left := _left(folders, shm_held, contents):
        if time.monotonic() > deadline:
            raise Failed(f"it ended in {seconds} s with {status}, but " + "; ".join(left))
        time.sleep(0.1)
    return seconds


def _signal(name):
    try:
        return signal.Signals(int(name)) if name.isdigit() else signal.Signals[
            "SIG" + name.upper().removeprefix("SIG")]
    except (KeyError, ValueError):
        raise argparse.ArgumentTypeError(f"no signal {name}") from None


def main(arguments):
    parser = argparse.ArgumentParser(prog="stopcheck.py", usage=__doc__.split("\n\n")[1])
    for name, kind in (("signal", _signal), ("status", int), ("within", float)):
        parser.add_argument("--" + name, type=kind, required=True)
    parser.add_argument("--group", action="store_true")
    parser.add_argument("--again", type=_signal)
    waits = parser.add_mutually_exclusive_group()
    waits.add_argument("--wait-file")
    waits.add_argument("--wait-line", nargs=2)
    # run()'s: it closes this pipe once its caller's function says that it is time.
    waits.add_argument("--wait-fd", type=int, help=argparse.SUPPRESS)
    for name, kind, default in (("pause", float, 0), ("settle", float, 5), ("log", str, None),
                                ("cwd", str, None)):
        parser.add_argument("--" + name, type=kind, default=default)
    parser.add_argument("--folder", action="append", default=[])
    parser.add_argument("command", nargs="+")
    options = parser.parse_args(arguments)
    reaper.become_subreaper()
    # A signal to this script ends what it started too (below), unless its caller ignored it.
    for number in STOPS:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, lambda number, _: sys.exit(128 + number))
    told = " ".join(options.command) + " sent " + options.signal.name[3:]
    log = open(options.log, "wb") if options.log else None
    try:
        seconds = _stop(options, log)
    except Failed as error:
        if log:
            log.close()
            sys.stderr.write(_read(options.log) or "")
        print(f"stopcheck.py: {told}: {error}", file=sys.stderr)
        return 1
    finally:
        try:
            reaper.end_descendants()
        except RuntimeError as error:
            print(f"stopcheck.py: {error}", file=sys.stderr)
    print(f"stopcheck.py: {told} ended in {seconds} s with {options.status}, leaving nothing")
    return 0


def run(command, *, signal, status, within, group=False, again=None, wait=None, pause=0,
        folders=(), settle=5, log=None, cwd=None, env=None):
    """The command form, as a process of its own: returns the seconds, or raises Failed with
    what it showed (the log, then the line naming what failed). What the command printed, if
    not to a log, goes to standard output."""
    given = {"signal": signal, "status": status, "within": within, "again": again,
             "pause": pause, "settle": settle, "log": log, "cwd": cwd}
    arguments = [sys.executable, os.path.abspath(__file__)] + ["--group"] * bool(group)
    for name, value in list(given.items()) + [("folder", folder) for folder in folders]:
        # A signal by its name (or number), as the command form takes it.
        arguments += [] if value is None else ["--" + name, str(getattr(value, "name", value))]
    reader = writer = None
    if hasattr(wait, "options"):
        arguments += wait.options
    elif wait is not None:
        reader, writer = os.pipe()
        arguments += ["--wait-fd", str(reader)]
    arguments += ["--"] + [str(argument) for argument in command]
    # Files, not pipes, which the command's output could fill while this waits.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        child = subprocess.Popen(arguments, env=env, stdout=out, stderr=err,
                                 pass_fds=[reader] if reader is not None else [])
        if reader is not None:
            os.close(reader)
        while writer is not None and child.poll() is None and not wait():
            time.sleep(0.1)
        if writer is not None:
            os.close(writer)  # the end of the pipe, which tells the command form that it is time
        child.wait()
        out.seek(0)
        err.seek(0)
        lines = out.read().decode(errors="replace").splitlines(keepends=True)
        failure = err.read().decode(errors="replace").rstrip("\n")
    sys.stdout.write("".join(lines[:-1] if child.returncode == 0 else lines))
    if child.returncode != 0:
        raise Failed(failure)
    return float(re.search(r" ended in ([0-9]+\.[0-9]) s with ", lines[-1]).group(1))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
