"""Stops a command by a signal, and proves that it ended in time, with its status, leaving nothing.

    python3 scripts/stopcheck.py --signal SIG --status N --within SECONDS
        [--group] [--again SIG] [--wait-file GLOB | --wait-line FILE REGEX] [--pause SECONDS]
        [--folder DIR]... [--settle SECONDS] [--log FILE] [--cwd DIR] -- COMMAND [ARG...]

Once a path matches GLOB, or a line of FILE the extended REGEX (with neither, at once), and
--pause seconds more, SIG goes to COMMAND (with --group, to its group, as Ctrl-C sends it), and
--again 0.4 s later, as a second Ctrl-C. COMMAND must exit with N (a shell's status: 128 and
the signal's number) within --within seconds, to a tenth, and within --settle seconds leave
nothing (see _left). Exit 0 says so in a line; 1 shows the log, then a line naming what failed;
2 is a wrong command line. Paths are read from the caller's folder. run() runs the command form
as a process of its own, so that each stop has its own subreaper.
"""

import argparse
import contextlib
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
import reaper  # beside this script, from wherever it is run

SHM = "/dev/shm"
STOPS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


class Failed(Exception):
    pass


def _waiter(test, what, *options):
    # What it waits for, said, and what the command form takes for it, which run() hands it.
    test.what, test.options = what, list(options)
    return test


def file_exists(pattern):
    return _waiter(lambda: bool(glob.glob(pattern)), pattern + " was there", "--wait-file", pattern)


def line_in(path, regex):
    # By grep, so that REGEX means what it means to the shell scripts that give it.
    grep = ["grep", "-qE", "--", regex, path]
    return _waiter(lambda: subprocess.run(grep, env={"LC_ALL": "C"}, stderr=subprocess.DEVNULL)
                   .returncode == 0, f"{path} had a line of {regex}", "--wait-line", path, regex)


def _read(path, read=lambda path: pathlib.Path(path).read_bytes().decode(errors="replace")):
    """A file's text (a link's, with os.readlink), or None where it cannot be read."""
    with contextlib.suppress(OSError):
        return read(path)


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
    """The folders of /dev/shm that were not there before (those are the caller's) and that
    these processes work in, hold open or mapped, or name in their command lines."""
    held, mapped = set(), set()
    for process in processes:
        paths = _places(process) + re.findall(SHM + r"/[^\s/'\";:=]+", _command_line(process))
        for fd in _read(f"/proc/{process}/fd", os.listdir) or []:
            paths.append(_read(f"/proc/{process}/fd/{fd}", os.readlink))
        # A file mapped and then closed is held by its mapping alone, whose name may be another:
        # a POSIX semaphore is made under a name of its own, mapped, and then linked to its name.
        mapped.update(int(line.split()[4]) for line in
                      (_read(f"/proc/{process}/maps") or "").splitlines() if SHM in line)
        for path in paths:
            if _under(path, SHM) and path != SHM and not path.endswith(" (deleted)"):
                name = path[len(SHM) + 1 :].split("/")[0]
                held.update([f"{SHM}/{name}"] if name not in before else [])
    for name in set(_read(SHM, os.listdir) or []) - before:
        with contextlib.suppress(OSError):
            if os.lstat(f"{SHM}/{name}").st_ino in mapped:
                held.add(f"{SHM}/{name}")
    return held


def _contents(folder):
    return {os.path.join(top, name) for top, folders, files in os.walk(folder)
            for name in folders + files}


def _left(folders, shm_held, contents):
    """What the run left, each said in a phrase: a descendant (this is a subreaper), a process
    that names a folder or a /dev/shm folder held, in its command line, folder, root or
    WINEPREFIX; that /dev/shm folder; what a folder did not hold at the start; a mount under a
    folder, read in each process's own table, in its namespace."""
    parents, _ = reaper._parents()
    running = reaper.descendants(os.getpid())
    left = [f"it left running: {_command_line(process)}" for process in sorted(running)]
    # This script and its callers name the folders, and are not the run.
    spared, process = set(running), os.getpid()
    while process > 0:
        spared.add(process)
        process = parents.get(process, 0)
    here, tables = _read("/proc/self/ns/mnt", os.readlink), set()
    for process in parents:
        line = _command_line(process)
        for folder in [] if process in spared else folders + sorted(shm_held):
            mention = r"(?<![^\s=:'\"])" + re.escape(folder) + r"(?![^\s/'\";:])"
            if re.search(mention, line) or any(_under(at, folder) for at in _places(process)):
                left.append(f"a process names {folder}: {line}")
        # Each mount namespace is read once, through any of its processes: most share one.
        table = _read(f"/proc/{process}/ns/mnt", os.readlink) or process
        where = "" if table == here else f", in the namespace of {line}"
        mounts = "" if table in tables else _read(f"/proc/{process}/mounts") or ""
        for entry in mounts.split("\n"):
            # Space, tab, newline and backslash are octal escapes there.
            point = re.sub(r"\\([0-7]{3})", lambda code: chr(int(code.group(1), 8)),
                           (entry.split(" ") + [""])[1])
            left += [f"{point} is mounted{where}" for folder in folders if _under(point, folder)]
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


def _stop(options, log):
    """Stops the command: returns its seconds, to a tenth, or raises Failed."""
    folders = [os.path.realpath(folder) for folder in options.folder]
    contents = {folder: _contents(folder) for folder in folders}
    shm_before = set(os.listdir(SHM)) if os.path.isdir(SHM) else set()
    wait = (file_exists(options.wait_file) if options.wait_file else line_in(*options.wait_line)
            if options.wait_line else _waiter(lambda: options.wait_fd is None or bool(
                select.select([options.wait_fd], [], [], 0)[0]), "it was time"))
    try:
        child = subprocess.Popen(options.command, stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT, cwd=options.cwd, preexec_fn=_start)
    except OSError as error:
        raise Failed(f"it did not start: {error}") from None
    shell = lambda status: 128 - status if status < 0 else status
    # Seen without reaping it, so that neither its number nor its group's is another process's
    # when --again is sent.
    ended = lambda: os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    while not wait():
        if child.poll() is not None:
            raise Failed(f"it ended with {shell(child.returncode)} before {wait.what}")
        time.sleep(0.1)
    time.sleep(options.pause)
    shm_held = _shm_made_and_held(reaper.descendants(os.getpid()), shm_before)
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
    while left := _left(folders, shm_held, contents):
        if time.monotonic() > deadline:
            raise Failed(f"it ended in {seconds} s with {status}, but " + "; ".join(left))
        time.sleep(0.1)
    return seconds


def _signal(name):
    for number in signal.Signals:
        if name.upper() in (str(number.value), number.name, number.name[3:]):
            return number
    raise argparse.ArgumentTypeError(f"no signal {name}")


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
    # On one line, whatever the command's words hold.
    told = " ".join(" ".join(options.command).split()) + " sent " + options.signal.name[3:]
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
    what it printed, the line naming what failed last; the command's output, if not in a log,
    goes to standard output on success."""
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
    # A file, not a pipe, which the command's output could fill while this waits.
    with tempfile.TemporaryFile() as output:
        arguments += ["--"] + [str(word) for word in command]
        child = subprocess.Popen(arguments, env=env, stdout=output, stderr=output,
                                 pass_fds=[] if reader is None else [reader])
        if writer is not None:
            os.close(reader)
            while child.poll() is None and not wait():
                time.sleep(0.1)
            os.close(writer)  # the end of the pipe, which tells the command form that it is time
        child.wait()
        output.seek(0)
        lines = output.read().decode(errors="replace").splitlines(keepends=True)
    if child.returncode != 0:
        raise Failed("".join(lines).rstrip("\n"))
    sys.stdout.write("".join(lines[:-1]))
    return float(re.search(r" ended in ([0-9]+\.[0-9]) s with ", lines[-1]).group(1))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
