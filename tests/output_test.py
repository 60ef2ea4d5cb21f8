#!/usr/bin/env python3
"""End-to-end tests of quendrill: each one runs the built program as a process and checks the exact
bytes it writes, through pipes, files and pseudo-terminals.

    output_test.py --system NAME --line-ending lf|crlf [unittest options] -- [LAUNCHER...] PROGRAM
    output_test.py --list

NAME is the system the program was built for (CMake's system name); the launcher, if any, runs it
here (wine for the Windows build).
"""

import errno
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from harness import ProgramTestCase, labelled, main

try:
    import fcntl
    import pty
    import resource
    import termios
    POSIX = True
except ImportError:
    POSIX = False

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

WRITE_ERROR = b"quendrill: write error: "

GERMAN_LOCALE = "de_DE.UTF-8"


def needs_posix(what):
    """Skips a case about a POSIX mechanism on a host without it (native Windows)."""
    return unittest.skipUnless(POSIX, f"needs a POSIX host: {what}")


def report(lines=None):
    return b"".join(line + EOL for line in (LINES if lines is None else lines))


def traced(*options):
    """The command that runs the program under strace, with LeakSanitizer off in a sanitizer
    build: it cannot work under ptrace, and checks for leaks in every other case."""
    strace = shutil.which("strace")
    if strace is None:
        raise AssertionError("strace is needed to watch the program's writes")
    asan_options = os.environ.get("ASAN_OPTIONS", "")
    environment = {**os.environ, "ASAN_OPTIONS": f"{asan_options}:detect_leaks=0".lstrip(":")}
    return [strace, "-f", "-qq", "-e", "signal=none", *options], environment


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


class Report(ProgramTestCase):
    """Standard output to a pipe or a file, without a controlling terminal: exactly the four
    lines, whatever the program is given."""

    GROUP = "report"
    LABELS = ("output",)

    ARGUMENTS = [
        ("none", ()),
        ("options", ("--help", "-", "--", "/?", "-h")),
        ("blank", ("", " ", "a b", "\t")),
        ("meta characters", ("%s%n%x", "$HOME", "*", "'\"\\")),
        ("non-ASCII", ("ünïcödé", "日本語")),
        ("long", ("x" * 4000,)),
    ]

    def check(self, result, stdout):
        with self.ended(result.returncode, result.stderr):
            self.assertEqual(stdout, report())
            self.assertEqual(result.stderr, b"")
            self.assertEqual(result.returncode, 0)

    def test_exact_whatever_the_arguments(self):
        for name, args in self.ARGUMENTS:
            with self.subTest(destination="pipe", arguments=name):
                result = run(args)
                self.check(result, result.stdout)
            with self.subTest(destination="file", arguments=name), \
                    tempfile.TemporaryFile() as file:
                result = run(args, stdout=file)
                file.seek(0)
                self.check(result, file.read())

    def test_terminal_settings_in_the_environment_change_nothing(self):
        self.check(result := run(env={**os.environ, "TERM": "dumb", "COLUMNS": "5"}),
                   result.stdout)

    def test_locale_of_the_environment_changes_nothing(self):
        # The report is written in the classic locale whatever the environment names; a German
        # one would group digits and use a decimal comma.
        if subprocess.run([sys.executable, "-c", f"import locale; locale.setlocale(locale.LC_ALL, "
                           f"{GERMAN_LOCALE!r})"], capture_output=True).returncode != 0:
            self.skipTest(f"needs the {GERMAN_LOCALE} locale (on Debian: apt-get install locales; "
                          f"localedef -i de_DE -f UTF-8 {GERMAN_LOCALE})")
        self.check(result := run(env={**os.environ, "LC_ALL": GERMAN_LOCALE,
                                      "LANG": GERMAN_LOCALE}), result.stdout)

    def test_discarded_by_dev_null(self):
        with open(os.devnull, "wb") as null:
            result = run(stdout=null)
        with self.ended(result.returncode, result.stderr):
            self.assertEqual(result.stderr, b"")
            self.assertEqual(result.returncode, 0)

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

    @needs_posix("strace")
    def test_each_line_is_written_on_its_own(self):
        if WINDOWS:
            self.skipTest("strace would watch wine's system calls, not the Windows program's")
        with tempfile.NamedTemporaryFile() as log:
            watcher, environment = traced("-xx", "-e", "trace=write", "-o", log.name)
            result = run(watcher=watcher, env=environment)
            trace = log.read()
        writes = [bytes.fromhex(data.replace(b"\\x", b"").decode())
                  for data in re.findall(rb'write\(1, "((?:\\x[0-9a-f]{2})*)"', trace)]
        with self.ended(result.returncode, result.stderr):
            self.assertEqual(writes, [line + EOL for line in LINES])
            self.assertEqual(result.stdout, report())
            self.assertEqual(result.returncode, 0)


class WriteError(ProgramTestCase):
    """A report that cannot be delivered is a failure, and the cause is told on standard error."""

    GROUP = "write_error"
    LABELS = ("errors",)

    @needs_posix("/dev/full, and descriptors closed before exec")
    def test_unwritable_output_is_reported(self):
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
                with self.ended(result.returncode, result.stderr):
                    self.assertEqual(result.stderr, WRITE_ERROR + description.encode() + EOL)
                    self.assertEqual(result.returncode, 1)

    @needs_posix("strace")
    def test_failing_once_midway_keeps_the_lines_before(self):
        # One write fails and the next would succeed again: the stream must stay failed, or a
        # lost line would pass for a delivered report.
        if WINDOWS:
            self.skipTest("strace would fail wine's system calls, not the Windows program's")
        for failing in range(1, len(LINES) + 1):
            with self.subTest(failing_line=failing), tempfile.NamedTemporaryFile() as file:
                # Only the writes to the report's file count: a sanitizer's run-time makes
                # writes of its own.
                watcher, environment = traced(
                    "-o", os.devnull, "-e", "trace=write", "-P", file.name,
                    "-e", f"inject=write:error=EIO:when={failing}")
                result = run(watcher=watcher, env=environment, stdout=file)
                file.seek(0)
                with self.ended(result.returncode, result.stderr):
                    self.assertEqual(file.read(), report(LINES[:failing - 1]))
                    self.assertEqual(result.stderr, WRITE_ERROR + b"Input/output error" + EOL)
                    self.assertEqual(result.returncode, 1)

    @needs_posix("strace")
    def test_error_deferred_to_the_close_is_reported(self):
        # File systems such as NFS and FUSE may tell of a lost write only when the file is closed.
        if WINDOWS:
            self.skipTest("strace would fail wine's system calls, not the Windows program's")
        causes = [
            ("EIO", "Input/output error"),
            ("ENOSPC", "No space left on device"),
            ("EDQUOT", "Disk quota exceeded"),
        ]
        for cause, description in causes:
            with self.subTest(cause), tempfile.NamedTemporaryFile() as file:
                watcher, environment = traced(
                    "-o", os.devnull, "-e", "trace=close", "-P", file.name,
                    "-e", f"inject=close:error={cause}")
                result = run(watcher=watcher, env=environment, stdout=file)
                file.seek(0)
                with self.ended(result.returncode, result.stderr):
                    self.assertEqual(file.read(), report())
                    self.assertEqual(result.stderr, WRITE_ERROR + description.encode() + EOL)
                    self.assertEqual(result.returncode, 1)

    @needs_posix("file size limits")
    def test_file_size_limit(self):
        # As for any program: exceeding the limit ends it by SIGXFSZ, and with that signal ignored
        # the write fails like any other.
        if WINDOWS:
            self.skipTest("the limit would hold for wine's own files, not only the program's")
        cases = [
            ("signal", signal.SIG_DFL, -signal.SIGXFSZ, b""),
            ("signal ignored", signal.SIG_IGN, 1, WRITE_ERROR + b"File too large" + EOL),
        ]
        for name, disposition, status, stderr in cases:
            def limit(disposition=disposition):
                signal.signal(signal.SIGXFSZ, disposition)
                resource.setrlimit(resource.RLIMIT_FSIZE,
                                   (0, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
            with self.subTest(name), tempfile.TemporaryFile() as file:
                result = run(stdout=file, preexec_fn=limit)
                file.seek(0)
                with self.ended(result.returncode, result.stderr):
                    self.assertEqual(file.read(), b"")
                    self.assertEqual(result.stderr, stderr)
                    self.assertEqual(result.returncode, status)

    @labelled("terminal")
    @needs_posix("pseudo-terminals")
    def test_closed_stdout_does_not_reach_the_terminal(self):
        # The title opens the terminal; were it left open as descriptor 1, the report would go there.
        with Terminal() as terminal:
            process = terminal.start(COMMAND, stdout=subprocess.DEVNULL,
                                     before_exec=lambda: os.close(1))
            data = terminal.output(process)
        with self.ended(process.returncode, data, "the terminal received"):
            self.assertEqual(Screen(data).text(), ["quendrill: write error: Bad file descriptor"])
            self.assertEqual(process.returncode, 1)

    def test_reader_that_leaves_early(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            result = run(stdout=writer)
        finally:
            os.close(writer)
        with self.ended(result.returncode, result.stderr):
            if WINDOWS:
                # Windows has no SIGPIPE: the write fails like any other.
                self.assertRegex(result.stderr, b"^" + WRITE_ERROR + b"[^\r\n]+" + EOL + b"$")
                self.assertEqual(result.returncode, 1)
            else:
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, -signal.SIGPIPE)


@needs_posix("pseudo-terminals")
class Title(ProgramTestCase):
    """With a controlling terminal the title is shown on it, never in the report, and never at the
    cost of the report."""

    GROUP = "title"
    LABELS = ("terminal",)

    # Far more than the program needs; one that waits on the suspended terminal never ends.
    SUSPENDED_TIMEOUT = 30

    def test_before_the_report_lines(self):
        with Terminal() as terminal:
            process = terminal.start(COMMAND)
            data = terminal.output(process)
        with self.ended(process.returncode, data, "the terminal received"):
            screen = Screen(data)
            self.assertTrue(data.startswith(TITLE_SEQUENCE), data)
            self.assertEqual(screen.titles, [(TITLE, 0)])
            self.assertEqual(screen.text(), [line.decode() for line in LINES])
            self.assertEqual(process.returncode, 0)

    def test_reaches_the_terminal_while_the_report_goes_to_a_file(self):
        with Terminal() as terminal, tempfile.TemporaryFile() as file:
            process = terminal.start(COMMAND, stdout=file)
            data = terminal.output(process)
            file.seek(0)
            with self.ended(process.returncode, data, "the terminal received"):
                self.assertEqual(file.read(), report())
                self.assertEqual(data, TITLE_SEQUENCE)
                self.assertEqual(process.returncode, 0)

    def test_suspended_terminal_does_not_hold_up_the_report(self):
        # Output suspended as Ctrl-S does it: a write that waited for it to resume would wait for
        # a user who may never come.
        if WINDOWS:
            self.skipTest("the terminal is written by wine's console, which waits for it, as a "
                          "paused Windows console holds up its writers")
        with Terminal() as terminal, tempfile.TemporaryFile() as file:
            termios.tcflow(terminal.slave, termios.TCOOFF)
            process = terminal.start(COMMAND, stdout=file)
            try:
                process.wait(timeout=self.SUSPENDED_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                self.fail("the program waited for the suspended terminal")
            termios.tcflow(terminal.slave, termios.TCOON)
            data = terminal.output(process)
            file.seek(0)
            with self.ended(process.returncode, data, "the terminal received"):
                self.assertEqual(file.read(), report())
                screen = Screen(data)
                self.assertIn(screen.titles, ([], [(TITLE, 0)]), "no title, or all of it")
                self.assertEqual(screen.text(), [])
                self.assertEqual(process.returncode, 0)

    def test_skipped_by_a_background_job_on_a_tostop_terminal(self):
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
        with self.ended(process.returncode, data, "the terminal received"):
            self.assertEqual(data, b"", "only the foreground may write to a tostop terminal")
            self.assertEqual(stdout, report())
            self.assertEqual(process.returncode, 0)


def add_options(parser):
    parser.add_argument("--system", required=True)
    parser.add_argument("--line-ending", choices=["lf", "crlf"], required=True)


def configure(options, command):
    global COMMAND, EOL, WINDOWS
    COMMAND = command
    EOL = {"lf": b"\n", "crlf": b"\r\n"}[options.line_ending]
    WINDOWS = options.system == "Windows"


if __name__ == "__main__":
    main(sys.modules[__name__], add_options, configure)
