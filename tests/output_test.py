#!/usr/bin/env python3
"""End-to-end tests of quendrill: each one runs the built program as a process and checks the exact
bytes it writes, through pipes, files and pseudo-terminals.

    output_test.py --system NAME --line-ending lf|crlf [unittest options] -- [LAUNCHER...] PROGRAM

NAME is the system the program was built for (CMake's system name); the launcher, if any, runs it
here (wine for the Windows build).
"""

import argparse
import errno
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import unittest

LINES = [
    b"Before swap, value of a :100",
    b"Before swap, value of b :200",
    b"After swap, value of a :100",
    b"After swap, value of b :200",
]
TITLE = "Quendrill"
TITLE_SEQUENCE = b"\x1b]0;" + TITLE.encode() + b"\x07"

# Filled in from the command line before the tests run.
COMMAND = []
EOL = b"\n"
WINDOWS = False

# Guards against a hang only; wine's start alone can take seconds on a loaded machine.
TIMEOUT = 120


def report():
    return b"".join(line + EOL for line in LINES)


def run(args=(), watcher=(), **kwargs):
    """Runs the program, under the watcher command if one is given, in a session of its own, so
    it has no controlling terminal."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.PIPE)
    return subprocess.run(list(watcher) + COMMAND + list(args), stderr=subprocess.PIPE,
                          timeout=TIMEOUT, start_new_session=True, **kwargs)


class Screen:
    """What a terminal shows after the given bytes: its rows of text and the titles set on it.

    Knows the few controls a console program writes and fails on any other, so that a stray
    sequence cannot pass unseen.
    """

    TOKEN = re.compile(rb"\x1b\](?P<osc>[^\x07\x1b]*)(?:\x07|\x1b\\)"
                       rb"|\x1b\[(?P<params>[0-9;?]*)(?P<final>[@-~])"
                       rb"|(?P<control>[\x00-\x1f\x7f])"
                       rb"|(?P<text>[^\x00-\x1f\x7f]+)")

    def __init__(self, data):
        self.rows = [[]]
        self.row = self.col = 0
        self.titles = []  # each title with the number of characters shown before it was set
        self.shown = 0
        position = 0
        while position < len(data):
            token = self.TOKEN.match(data, position)
            if not token:
                raise AssertionError(f"terminal received a sequence it cannot show: "
                                     f"{data[position:position + 20]!r}")
            self._apply(token)
            position = token.end()

    def text(self):
        rows = ["".join(cells).rstrip() for cells in self.rows]
        while rows and not rows[-1]:
            rows.pop()
        return rows

    def _apply(self, token):
        if token["osc"] is not None:
            kind, _, title = token["osc"].partition(b";")
            if kind not in (b"0", b"2"):
                raise AssertionError(f"unexpected operating system command {token[0]!r}")
            self.titles.append((title.decode(), self.shown))
        elif token["final"] is not None:
            self._csi(token["params"].decode(), token["final"].decode())
        elif token["control"] is not None:
            control = token["control"]
            if control == b"\r":
                self.col = 0
            elif control == b"\n":
                self.row += 1
                self.rows.append([])
            else:
                raise AssertionError(f"unexpected control character {control!r}")
        else:
            for char in token["text"].decode():
                self._cells()[self.col] = char
                self.col += 1
                self.shown += 1

    def _csi(self, params, final):
        if params.startswith("?") and final in "hl":
            pass  # private modes such as cursor visibility change nothing shown
        elif final == "C":
            self.col += int(params or 1)
        elif final == "K" and params in ("", "0"):
            del self._cells()[self.col:]
        else:
            raise AssertionError(f"unexpected control sequence CSI {params}{final}")

    def _cells(self):
        cells = self.rows[self.row]
        while len(cells) <= self.col:
            cells.append(" ")
        return cells


class Terminal:
    """A pseudo-terminal that becomes the controlling terminal of the program started on it."""

    def __init__(self, tostop=False):
        self.master, self.slave = pty.openpty()
        if tostop:
            attributes = termios.tcgetattr(self.slave)
            attributes[3] |= termios.TOSTOP
            termios.tcsetattr(self.slave, termios.TCSANOW, attributes)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)

    def start(self, command, stdout=None, before_exec=None):
        """Starts command as the leader of a new session on this terminal; stdout defaults to it."""
        def acquire():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            if before_exec:
                before_exec()
        return subprocess.Popen(command, stdin=self.slave,
                                stdout=self.slave if stdout is None else stdout,
                                stderr=self.slave, start_new_session=True, preexec_fn=acquire)

    def output(self, process):
        """Waits for process and returns all it wrote to this terminal."""
        os.close(self.slave)
        self.slave = None
        data = b""
        while True:
            ready, _, _ = select.select([self.master], [], [], TIMEOUT)
            if not ready:
                process.kill()
                raise AssertionError(f"terminal went quiet without closing; so far {data!r}")
            try:
                chunk = os.read(self.master, 4096)
            except OSError as error:  # Linux says EIO once the last writer has closed
                if error.errno != errno.EIO:
                    raise
                chunk = b""
            if not chunk:
                break
            data += chunk
        process.wait(timeout=TIMEOUT)
        return data


class RedirectedOutput(unittest.TestCase):
    """Standard output to a pipe or a file, without a controlling terminal."""

    ARGUMENTS = [
        ("none", ()),
        ("options", ("--help", "-", "--", "/?", "-h")),
        ("blank", ("", " ", "a b", "\t")),
        ("meta characters", ("%s%n%x", "$HOME", "*", "'\"\\")),
        ("non-ASCII", ("ünïcödé", "日本語")),
        ("long", ("x" * 4000,)),
    ]

    def check(self, result, stdout):
        self.assertEqual(stdout, report())
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)

    def test_exact_report_whatever_the_arguments(self):
        for name, args in self.ARGUMENTS:
            with self.subTest(destination="pipe", arguments=name):
                result = run(args)
                self.check(result, result.stdout)
            with self.subTest(destination="file", arguments=name), \
                    tempfile.TemporaryFile() as file:
                result = run(args, stdout=file)
                file.seek(0)
                self.check(result, file.read())

    def test_environment_changes_nothing(self):
        environments = [
            {"LC_ALL": "de_DE.UTF-8", "LANG": "de_DE.UTF-8"},  # digit grouping, were it used
            {"TERM": "dumb", "COLUMNS": "5"},
        ]
        for changes in environments:
            with self.subTest(changes=changes):
                self.check(result := run(env={**os.environ, **changes}), result.stdout)

    def test_standard_input_held_open_is_not_read(self):
        reader, writer = os.pipe()
        try:
            os.write(writer, b"y\n")
            result = run(stdin=reader)
            self.check(result, result.stdout)
            os.set_blocking(reader, False)
            self.assertEqual(os.read(reader, 16), b"y\n", "the program consumed its input")
        finally:
            os.close(reader)
            os.close(writer)


class UnwritableOutput(unittest.TestCase):
    """A report that cannot be delivered is a failure, and the cause is told on standard error."""

    def test_write_error_is_reported(self):
        cases = [
            ("stdout on a full device", "/dev/full", "No space left on device"),
            ("stdout closed", None, "Bad file descriptor"),
        ]
        for name, device, description in cases:
            with self.subTest(name):
                if device:
                    with open(device, "wb") as stdout:
                        result = run(stdout=stdout)
                else:
                    result = run(stdout=None, preexec_fn=lambda: os.close(1))
                self.assertEqual(result.stderr,
                                 b"quendrill: write error: " + description.encode() + EOL)
                self.assertEqual(result.returncode, 1)

    def test_closed_stdout_does_not_reach_the_terminal(self):
        # The title opens the terminal; were it left open as descriptor 1, the report would go there.
        with Terminal() as terminal:
            process = terminal.start(COMMAND, stdout=subprocess.DEVNULL,
                                     before_exec=lambda: os.close(1))
            screen = Screen(terminal.output(process))
        self.assertEqual(screen.text(), ["quendrill: write error: Bad file descriptor"])
        self.assertEqual(process.returncode, 1)

    def test_reader_that_leaves_early(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            result = run(stdout=writer)
        finally:
            os.close(writer)
        if WINDOWS:
            # Windows has no SIGPIPE: the write fails like any other.
            self.assertRegex(result.stderr, b"^quendrill: write error: [^\r\n]+" + EOL + b"$")
            self.assertEqual(result.returncode, 1)
        else:
            self.assertEqual(result.stderr, b"")
            self.assertEqual(result.returncode, -signal.SIGPIPE)


class OnATerminal(unittest.TestCase):
    """With a controlling terminal the title is shown on it, never in the report."""

    def test_title_before_the_report_lines(self):
        with Terminal() as terminal:
            process = terminal.start(COMMAND)
            data = terminal.output(process)
        screen = Screen(data)
        self.assertTrue(data.startswith(TITLE_SEQUENCE), data)
        self.assertEqual(screen.titles, [(TITLE, 0)])
        self.assertEqual(screen.text(), [line.decode() for line in LINES])
        self.assertEqual(process.returncode, 0)

    def test_report_to_a_file_while_the_title_reaches_the_terminal(self):
        with Terminal() as terminal, tempfile.TemporaryFile() as file:
            process = terminal.start(COMMAND, stdout=file)
            data = terminal.output(process)
            file.seek(0)
            self.assertEqual(file.read(), report())
        self.assertEqual(data, TITLE_SEQUENCE)
        self.assertEqual(process.returncode, 0)

    def test_background_job_on_a_tostop_terminal_is_not_stopped(self):
        if WINDOWS:
            self.skipTest("tostop and job control are POSIX terminal mechanics; the Windows "
                          "program's console belongs to wine")
        # A shell stands in the foreground of the terminal while the program runs as its
        # background job, and tells how the job ended.
        shell = ("import os, subprocess, sys\n"
                 "job = subprocess.Popen(sys.argv[1:], preexec_fn=os.setpgrp)\n"
                 "_, status = os.waitpid(job.pid, os.WUNTRACED)\n"
                 "if os.WIFSTOPPED(status):\n"
                 "    job.kill()\n"
                 "    sys.exit(f'job stopped by signal {os.WSTOPSIG(status)}')\n"
                 "sys.exit(os.waitstatus_to_exitcode(status))\n")
        with Terminal(tostop=True) as terminal:
            process = terminal.start([sys.executable, "-c", shell] + COMMAND,
                                     stdout=subprocess.PIPE)
            data = terminal.output(process)
            stdout = process.stdout.read()
            process.stdout.close()
        self.assertEqual(data, b"", "only the foreground may write to a tostop terminal")
        self.assertEqual(stdout, report())
        self.assertEqual(process.returncode, 0)


class Writes(unittest.TestCase):
    @staticmethod
    def environment_for_ptrace():
        # LeakSanitizer cannot work under ptrace; a sanitizer build checks for leaks in every
        # other case.
        asan_options = os.environ.get("ASAN_OPTIONS", "")
        return {**os.environ, "ASAN_OPTIONS": f"{asan_options}:detect_leaks=0".lstrip(":")}

    def test_each_line_is_written_on_its_own(self):
        if WINDOWS:
            self.skipTest("strace would watch wine's system calls, not the Windows program's")
        strace = shutil.which("strace")
        self.assertIsNotNone(strace, "strace is needed to watch the program's writes")
        with tempfile.NamedTemporaryFile() as log:
            result = run(watcher=[strace, "-f", "-qq", "-xx", "-e", "trace=write",
                                  "-e", "signal=none", "-o", log.name],
                         env=self.environment_for_ptrace())
            trace = log.read()
        self.assertEqual(result.returncode, 0, result.stderr)
        writes = [bytes.fromhex(data.replace(b"\\x", b"").decode())
                  for data in re.findall(rb'write\(1, "((?:\\x[0-9a-f]{2})*)"', trace)]
        self.assertEqual(writes, [line + EOL for line in LINES])
        self.assertEqual(result.stdout, report())


def main():
    global COMMAND, EOL, WINDOWS
    split = sys.argv.index("--") if "--" in sys.argv else len(sys.argv)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--system", required=True)
    parser.add_argument("--line-ending", choices=["lf", "crlf"], required=True)
    options, unittest_args = parser.parse_known_args(sys.argv[1:split])
    COMMAND = sys.argv[split + 1:]
    if not COMMAND:
        parser.error("give the program to test after --")
    EOL = {"lf": b"\n", "crlf": b"\r\n"}[options.line_ending]
    WINDOWS = options.system == "Windows"
    unittest.main(argv=[sys.argv[0]] + unittest_args, verbosity=2)


if __name__ == "__main__":
    main()
