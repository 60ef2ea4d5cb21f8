"""Stops a command by a signal and proves that it ended in time, with its status, leaving nothing.

    python3 scripts/stopcheck.py --signal SIG --status N --within SECONDS
        [--group] [--again SIG] [--wait-file GLOB | --wait-line FILE REGEX] [--pause SECONDS]
        [--folder DIR]... [--settle SECONDS] [--log FILE] [--cwd DIR] -- COMMAND [ARG...]

COMMAND runs in a process group of its own, with no standard input and its output in --log (or
on standard output), and with HUP, INT, QUIT and TERM at their default, though the caller
ignored them (nohup, or `&` in sh): a script's trap is then set, as it would be for a user. Once
a path matches GLOB, or a line of FILE matches the extended REGEX (at once with neither), and
--pause seconds more, SIG goes to COMMAND (or its group, as Ctrl-C sends it), and --again sends
one more 0.4 s later, as a user presses Ctrl-C twice. COMMAND must exit with N (a shell's
status: 128 and the signal's number) within --within seconds, to a tenth. Within --settle
seconds then nothing it started may run, in whatever group or session (this is a subreaper);
no process may name a --folder, or a folder that the run made in /dev/shm and held at the
signal, in its command line, folder, root or WINEPREFIX; those folders must be gone; each
--folder holds nothing that it did not hold at the start; and no process's mount table, in its
own namespace, may hold a mount under a --folder. Paths are read from this script's own folder.
Exit 0 prints one line that says so, 1 prints the log and then one line naming what failed, and
2 is a wrong command line. Other runs beside it are neither read as its own nor touched.

The module's run() runs this as a command of its own, so that each stop has its own subreaper.
"""

import argparse
import glob
import os
import re
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reaper  # noqa: E402 # beside this script, wherever it is run from

SHM = "/dev/shm"
STOPS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


class Failed(Exception):
    pass


def file_exists(pattern):
    def wait():
        return bool(glob.glob(pattern))

    wait.options = ["--wait-file", pattern]
    return wait


def line_in(path, regex):
    # grep, so that REGEX means what it means to the shell scripts that give it.
    def wait():
        return subprocess.run(["grep", "-qE", "--", regex, path], env={"LC_ALL": "C"},
                              stderr=subprocess.DEVNULL, check=False).returncode == 0

    wait.options = ["--wait-line", path, regex]
    return wait


def _read(path, binary=False):
    try:
        with open(path, "rb") as file:
            data = file.read()
        return data if binary else data.decode(errors="replace")
    except OSError:
        return None


def _link(path):
    try:
        return os.readlink(path)
    except OSError:
        return None


def _processes():
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def _command_line(process):
    line = _read(f"/proc/{process}/cmdline")
    return line.replace("\0", " ").strip() if line else f"process {process}"


def _under(path, folder):
    return path is not None and (path == folder or path.startswith(folder.rstrip("/") + "/"))


def _shm_folders_held(processes, before):
    """The folders of /dev/shm that the run made (not there at its start) and that processes
    work in, have as root, hold open or name in their command lines."""
    held = set()
    for process in processes:
        paths = [_link(f"/proc/{process}/cwd"), _link(f"/proc/{process}/root")]
        try:
            paths += [_link(f"/proc/{process}/fd/{fd}") for fd in os.listdir(f"/proc/{process}/fd")]
        except OSError:
            pass
        paths += re.findall(re.escape(SHM) + r"/[^\s/'\";:=]+", _command_line(process))
        for path in paths:
            if _under(path, SHM) and path != SHM:
                name = path[len(SHM) + 1 :].split("/")[0]
                if name not in before and not path.endswith(" (deleted)"):
                    held.add(f"{SHM}/{name}")
    return held


def _contents(folder):
    found = set()
    for top, folders, files in os.walk(folder):
        found.update(os.path.join(top, name) for name in folders + files)
    return found


def _unescape(point):
    # /proc/PID/mounts writes space, tab, newline and backslash as octal escapes.
    return re.sub(r"\\([0-7]{3})", lambda escape: chr(int(escape.group(1), 8)), point)


def _left(folders, shm_held, contents):
    """What the run left, each a phrase; none once it has left nothing."""
    left = []
    own = {os.getpid()}
    parents = reaper._parents()
    process = os.getppid()
    while process > 0:
        own.add(process)
        process = parents.get(process, 0)
    for process in sorted(reaper.descendants(os.getpid())):
        left.append(f"it left running: {_command_line(process)}")
    named = list(folders) + sorted(shm_held)
    tables = set()
    for process in _processes():
        if process in own:
            continue
        line = " " + _command_line(process) + " "
        places = [_link(f"/proc/{process}/cwd"), _link(f"/proc/{process}/root")]
        environment = _read(f"/proc/{process}/environ") or ""
        places += [v[11:] for v in environment.split("\0") if v.startswith("WINEPREFIX=")]
        for folder in named:
            mention = r"(?<![^\s=:'\"])" + re.escape(folder) + r"(?![^\s/'\";:])"
            if re.search(mention, line) or any(_under(place, folder) for place in places):
                left.append(f"a process names {folder}: {line.strip()}")
        # One read of each mount namespace: most processes share one.
        table = _link(f"/proc/{process}/ns/mnt") or process
        if table in tables:
            continue
        tables.add(table)
        for entry in (_read(f"/proc/{process}/mounts") or "").splitlines():
            point = _unescape(entry.split(" ")[1]) if " " in entry else ""
            for folder in folders:
                if _under(point, folder):
                    left.append(f"{point} is mounted, in the namespace of {line.strip()}")
    left += [f"{path} is left" for path in sorted(shm_held) if os.path.lexists(path)]
    for folder in folders:
        left += [f"{path} is left" for path in sorted(_contents(folder) - contents[folder])]
    return list(dict.fromkeys(left))


def _default_stops():
    for number in STOPS:
        signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)


def _ended(process):
    # Seen without reaping it, so that neither its number nor its group's is taken by another
    # process before --again is sent.
    return os.waitid(os.P_PID, process, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None


def _stop(options, log):
    """Runs the stop, returning its seconds, to a tenth, and the command's status."""
    folders = [os.path.realpath(folder) for folder in options.folder]
    contents = {folder: _contents(folder) for folder in folders}
    shm_before = set(os.listdir(SHM)) if os.path.isdir(SHM) else set()
    wait, what = (lambda: True), "it was time"
    if options.wait_file:
        wait, what = file_exists(options.wait_file), options.wait_file
    elif options.wait_line:
        wait, what = line_in(*options.wait_line), "a line of {} matched {}".format(
            *options.wait_line)
    elif options.wait_fd is not None:
        wait = lambda: bool(select.select([options.wait_fd], [], [], 0)[0])  # noqa: E731
    child = subprocess.Popen(options.command, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT, cwd=options.cwd, process_group=0,
                             preexec_fn=_default_stops)
    while not wait():
        if child.poll() is not None:
            raise Failed(f"it ended with {child.returncode} before {what}")
        time.sleep(0.1)
    time.sleep(options.pause)
    if _ended(child.pid):
        raise Failed(f"it ended with {child.wait()} before the signal")
    shm_held = _shm_folders_held(reaper.descendants(os.getpid()), shm_before)
    send = os.killpg if options.group else os.kill
    started = time.monotonic()
    send(child.pid, options.signal)
    again, ended = options.again, None
    while ended is None or again:
        now = time.monotonic()
        if ended is None and _ended(child.pid):
            ended = now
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
        # The orphans that came back to this subreaper, so that none stays a zombie.
        try:
            while os.waitpid(-1, os.WNOHANG)[0]:
                pass
        except ChildProcessError:
            pass
        time.sleep(0.1)
    return seconds, status


def _signal(name):
    name = name.upper()
    try:
        return signal.Signals(int(name)) if name.isdigit() else signal.Signals[
            name if name.startswith("SIG") else "SIG" + name]
    except (KeyError, ValueError):
        raise argparse.ArgumentTypeError(f"no signal {name}") from None


def _parser():
    parser = argparse.ArgumentParser(prog="stopcheck.py", usage=__doc__.split("\n\n")[1])
    parser.add_argument("--signal", type=_signal, required=True)
    parser.add_argument("--status", type=int, required=True)
    parser.add_argument("--within", type=float, required=True)
    parser.add_argument("--group", action="store_true")
    parser.add_argument("--again", type=_signal)
    waits = parser.add_mutually_exclusive_group()
    waits.add_argument("--wait-file")
    waits.add_argument("--wait-line", nargs=2)
    # run()'s, which writes to this pipe once a function of its caller's says it is time.
    waits.add_argument("--wait-fd", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--pause", type=float, default=0)
    parser.add_argument("--folder", action="append", default=[])
    parser.add_argument("--settle", type=float, default=5)
    parser.add_argument("--log")
    parser.add_argument("--cwd")
    parser.add_argument("command", nargs="+")
    return parser


def _exit(number, _):
    sys.exit(128 + number)


def main(arguments):
    options = _parser().parse_args(arguments)
    reaper.become_subreaper()
    # A stop of this script's own ends what it started, below, unless its caller ignored it.
    for number in STOPS:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, _exit)
    command = " ".join(options.command)
    name = options.signal.name[3:]
    log = open(options.log, "wb") if options.log else None
    try:
        seconds, status = _stop(options, log)
    except Failed as error:
        if log:
            log.close()
            sys.stdout.flush()
            sys.stderr.write(_read(options.log) or "")
        print(f"stopcheck.py: {command} sent {name}: {error}", file=sys.stderr)
        return 1
    finally:
        try:
            reaper.end_descendants()
        except RuntimeError as error:
            print(f"stopcheck.py: {error}", file=sys.stderr)
    print(f"stopcheck.py: {command} sent {name} ended in {seconds} s with {status}, "
          "leaving nothing")
    return 0


def _name(number):
    return number if isinstance(number, str) else str(int(number))


def run(command, *, signal, status, within, group=False, again=None, wait=None, pause=0,
        folders=(), settle=5, log=None, cwd=None, env=None):
    """The command's stop, in a process of its own: returns its seconds, or raises Failed
    with what the command printed on failure (the log, then the line naming what failed)."""
    arguments = [sys.executable, os.path.abspath(__file__), "--signal", _name(signal),
                 "--status", str(status), "--within", str(within), "--pause", str(pause),
                 "--settle", str(settle)]
    arguments += ["--group"] if group else []
    arguments += ["--again", _name(again)] if again is not None else []
    for folder in folders:
        arguments += ["--folder", os.fspath(folder)]
    arguments += ["--log", os.fspath(log)] if log is not None else []
    arguments += ["--cwd", os.fspath(cwd)] if cwd is not None else []
    reader = writer = None
    if wait is not None and hasattr(wait, "options"):
        arguments += wait.options
    elif wait is not None:
        reader, writer = os.pipe()
        arguments += ["--wait-fd", str(reader)]
    child = subprocess.Popen(arguments + ["--"] + [os.fspath(a) for a in command], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             pass_fds=() if reader is None else (reader,))
    if reader is not None:
        os.close(reader)
    while True:
        if writer is not None and wait():
            os.write(writer, b"!")
            os.close(writer)
            writer = None
        try:
            out, err = child.communicate(timeout=0.1)
            break
        except subprocess.TimeoutExpired:
            pass
    if writer is not None:
        os.close(writer)
    out, err = out.decode(errors="replace"), err.decode(errors="replace")
    if child.returncode != 0:
        sys.stdout.write(out)
        raise Failed(err.rstrip("\n"))
    lines = out.splitlines(keepends=True)
    sys.stdout.write("".join(lines[:-1]))
    return float(re.search(r" ended in ([0-9]+\.[0-9]) s with ", lines[-1]).group(1))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
