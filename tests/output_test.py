#!/usr/bin/env python3
"""End-to-end tests of quendrill: each one runs the built program as a process and checks the exact
bytes it writes, through pipes, files and pseudo-terminals.

    output_test.py --system NAME --linkage static|shared --locale LOCALE [CLASS.METHOD...]
                   -- [LAUNCHER...] PROGRAM
    output_test.py --list

NAME is the system the program was built for (CMake's system name), which decides the line
ending; the linkage is how it was linked to the run-time libraries; LOCALE an installed locale
unlike the classic one, for the case that sets it. The launcher, if any, runs it here: wine for
the Windows build.
"""

import functools
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from harness import CLOSED, TIMEOUT, Outcome, ProgramTestCase, labelled, main

try:
    import resource
    import termios

    from terminal import TO_FILE, Shows, run_on_terminal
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

WRITE_ERROR = b"quendrill: write error: "

# Run between strace and the program, so that the program alone starts with no descriptor free
# beside standard input, output and error: strace itself would choke on the limit.
WITH_NO_FREE_DESCRIPTOR = ["prlimit", "--nofile=3", "--"]

# A shell that stands in the terminal's foreground while it runs its command as a background job
# (a process group of its own), and tells how the job ended.
BACKGROUND_SHELL = [sys.executable, "-c",
                    "import os, subprocess, sys\n"
                    "job = subprocess.Popen(sys.argv[1:], preexec_fn=os.setpgrp)\n"
                    "_, status = os.waitpid(job.pid, os.WUNTRACED)\n"
                    "if os.WIFSTOPPED(status):\n"
                    "    job.kill()\n"
                    "    sys.exit(f'job stopped by signal {os.WSTOPSIG(status)}')\n"
                    "sys.exit(os.waitstatus_to_exitcode(status))\n"]


def needs_posix(what):
    """Skips a case that needs a POSIX host (pseudo-terminals, /dev/full) on one without."""
    return unittest.skipUnless(POSIX, f"needs a POSIX host: {what}")


def watches_posix_mechanics(why_not_under_wine):
    """Skips a case that watches a POSIX mechanism at work in the program, which under wine would
    watch wine instead, or would not apply to a Windows program at all. Such cases carry the label
    posix_mechanics: they alone may skip against the Windows program."""
    def decorate(case):
        @labelled("posix_mechanics")
        @functools.wraps(case)
        def guarded(self):
            if not POSIX:
                self.skipTest("needs a POSIX host")
            if self.windows:
                self.skipTest(why_not_under_wine)
            return case(self)
        return guarded
    return decorate


def strace_command(*options):
    """The command that runs the program under strace, and its environment: LeakSanitizer off in
    a sanitizer build, as it cannot work under ptrace (it checks for leaks in every other case)."""
    strace = shutil.which("strace")
    if strace is None:
        raise AssertionError("strace is needed to watch the program's system calls. "
                             "On Debian: apt-get install strace")
    asan_options = os.environ.get("ASAN_OPTIONS", "")
    environment = {**os.environ, "ASAN_OPTIONS": f"{asan_options}:detect_leaks=0".lstrip(":")}
    return [strace, "-f", "-qq", "-e", "signal=none", *options], environment


class EndToEndTestCase(ProgramTestCase):
    """Runs the program by the command it was given, and knows the report it should write."""

    def setUp(self):
        self.windows = self.options.system == "Windows"
        # Standard output in text mode there: each newline reaches a file or pipe as CR LF.
        self.eol = b"\r\n" if self.windows else b"\n"

    def report(self, lines=LINES):
        return b"".join(line + self.eol for line in lines)

    def write_error(self, description):
        return WRITE_ERROR + description.encode() + self.eol

    def run_program(self, args=(), watcher=(), stdout=subprocess.PIPE, before_program=(),
                    **kwargs):
        """Runs the program in a session of its own, so it has no controlling terminal: under the
        watcher command if one is given, and through before_program, a command that execs it, if
        one is. stdout may be a pipe, a descriptor, a file (whose contents become the outcome's
        output when it can be read) or CLOSED."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        if stdout == CLOSED:
            stdout = None
            kwargs["preexec_fn"] = lambda: os.close(1)
        *launcher, program = self.command
        result = subprocess.run([*watcher, *launcher, *before_program, program, *args],
                                stderr=subprocess.PIPE, stdout=stdout, timeout=TIMEOUT,
                                start_new_session=True, **kwargs)
        output = result.stdout
        if hasattr(stdout, "readable") and stdout.readable():
            stdout.seek(0)
            output = stdout.read()
        return Outcome(result.returncode, result.stderr, output)

    def run_to_file(self, **kwargs):
        with tempfile.NamedTemporaryFile() as file:
            return self.run_program(stdout=file, **kwargs)

    def run_traced(self, file, *strace_options, before_program=()):
        """Runs the program with its report going to file, under strace with the given options,
        which act on that file alone: a sanitizer's run-time makes system calls of its own."""
        watcher, environment = strace_command("-o", os.devnull, "-P", file.name, *strace_options)
        return self.run_program(watcher=watcher, env=environment, stdout=file,
                                before_program=before_program)


class Report(EndToEndTestCase):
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

    def assert_delivered(self, outcome):
        self.assert_outcome(outcome, Outcome(0, b"", self.report()))

    def test_exact_whatever_the_arguments(self):
        for name, args in self.ARGUMENTS:
            with self.subTest(destination="pipe", arguments=name):
                self.assert_delivered(self.run_program(args))
            with self.subTest(destination="file", arguments=name):
                self.assert_delivered(self.run_to_file(args=args))

    def test_discarded_by_dev_null(self):
        with open(os.devnull, "wb") as null:
            outcome = self.run_program(stdout=null)
        self.assert_outcome(outcome, Outcome(0, b"", None))

    def test_terminal_settings_in_the_environment_change_nothing(self):
        self.assert_delivered(self.run_program(env={**os.environ, "TERM": "dumb", "COLUMNS": "5"}))

    @labelled("locale")
    def test_locale_of_the_environment_changes_nothing(self):
        # An installed locale, which the C library would load, unlike an unknown name, which
        # leaves the classic one. The report's numbers are too small for digit grouping to show,
        # so this guards the report and the status as a whole, not the digits.
        locale = self.options.locale
        probe = f"import locale; locale.setlocale(locale.LC_ALL, {locale!r})"
        if subprocess.run([sys.executable, "-c", probe], capture_output=True).returncode != 0:
            self.skipTest(f"needs the {locale} locale, which is not installed")
        environment = {**os.environ, "LC_ALL": locale, "LANG": locale}
        with self.subTest("report"):
            self.assert_delivered(self.run_program(env=environment))
        # A C library's message would be translated, had the program taken the locale.
        with self.subTest("error"), open("/dev/full", "wb") as full:
            self.assert_outcome(self.run_program(stdout=full, env=environment),
                                Outcome(1, self.write_error("No space left on device"), None))

    def test_standard_input_held_open_is_not_read(self):
        reader, writer = os.pipe()
        try:
            os.write(writer, b"y\n")
            self.assert_delivered(self.run_program(stdin=reader))
            os.set_blocking(reader, False)
            self.assertEqual(os.read(reader, 16), b"y\n", "the program consumed its input")
        finally:
            os.close(reader)
            os.close(writer)

    @watches_posix_mechanics("strace would watch wine's system calls, not the Windows program's")
    def test_each_line_is_written_on_its_own(self):
        with tempfile.NamedTemporaryFile() as log:
            watcher, environment = strace_command("-xx", "-e", "trace=write", "-o", log.name)
            outcome = self.run_program(watcher=watcher, env=environment)
            trace = log.read()
        writes = [bytes.fromhex(data.replace(b"\\x", b"").decode())
                  for data in re.findall(rb'write\(1, "((?:\\x[0-9a-f]{2})*)"', trace)]
        self.assert_delivered(outcome)
        self.assertEqual(writes, [line + self.eol for line in LINES])


class WriteError(EndToEndTestCase):
    """A report that cannot be delivered is a failure, and the cause is told on standard error,
    once."""

    GROUP = "write_error"
    LABELS = ("errors",)

    @needs_posix("/dev/full, and descriptors closed before exec")
    def test_unwritable_output_is_reported(self):
        with open("/dev/full", "wb") as full:
            self.assert_outcome(self.run_program(stdout=full),
                                Outcome(1, self.write_error("No space left on device"), None))
        self.assert_outcome(self.run_program(stdout=CLOSED),
                            Outcome(1, self.write_error("Bad file descriptor"), None))

    @watches_posix_mechanics("strace would fail wine's system calls, not the Windows program's")
    def test_failing_once_midway_keeps_the_lines_before(self):
        # One write fails and the next would succeed again: the stream must stay failed, or a
        # lost line would pass for a delivered report.
        for failing in range(1, len(LINES) + 1):
            with self.subTest(failing_line=failing), tempfile.NamedTemporaryFile() as file:
                outcome = self.run_traced(file, "-e", "trace=write",
                                          "-e", f"inject=write:error=EIO:when={failing}")
                self.assert_outcome(outcome, Outcome(1, self.write_error("Input/output error"),
                                                     self.report(LINES[:failing - 1])))

    @watches_posix_mechanics("strace would fail wine's system calls, not the Windows program's")
    def test_error_deferred_to_the_close_is_reported(self):
        # Each error that Linux's close(2) can report for a file. EINTR is no cause to close
        # again: the descriptor is already gone, and the data may not have reached the file. A
        # loss is told once, with the cause of the first failure.
        cases = [
            ("EIO", [], "Input/output error", self.report()),
            ("ENOSPC", [], "No space left on device", self.report()),
            ("EDQUOT", [], "Disk quota exceeded", self.report()),
            ("EINTR", [], "Interrupted system call", self.report()),
            ("ENOSPC after a failed write", ["-e", "inject=write:error=EIO:when=1"],
             "Input/output error", b""),
        ]
        for name, more_faults, description, kept in cases:
            cause = name.split()[0]
            with self.subTest(name), tempfile.NamedTemporaryFile() as file:
                outcome = self.run_traced(file, "-e", "trace=close,write",
                                          "-e", f"inject=close:error={cause}", *more_faults)
                self.assert_outcome(outcome, Outcome(1, self.write_error(description), kept))

    @watches_posix_mechanics("strace would fail wine's system calls, not the Windows program's")
    def test_close_is_asked_with_no_descriptor_free(self):
        # With no descriptor free beside standard input, output and error, the close must still
        # be asked, and must not report an error of its own making.
        if self.options.linkage == "static":
            no_free_descriptor = {"before_program": WITH_NO_FREE_DESCRIPTOR}
            taken_away = []
        else:
            # The loader opens each shared library, so such a program cannot start under the
            # limit; every duplicate of standard output fails as it would there instead.
            no_free_descriptor = {}
            taken_away = ["-e", "inject=dup,dup2,dup3:error=EMFILE"]
        cases = [
            ("nothing fails", [], Outcome(0, b"", self.report())),
            ("the close fails with EIO", ["-e", "inject=close:error=EIO"],
             Outcome(1, self.write_error("Input/output error"), self.report())),
        ]
        for name, faults, expected in cases:
            with self.subTest(name), tempfile.NamedTemporaryFile() as file:
                outcome = self.run_traced(file, "-e", "trace=close,dup,dup2,dup3,write",
                                          *taken_away, *faults, **no_free_descriptor)
                self.assert_outcome(outcome, expected)

    @watches_posix_mechanics("the limit would hold for wine's own files, not only the program's")
    def test_file_size_limit(self):
        # As for any program: exceeding the limit ends it by SIGXFSZ, and with that signal ignored
        # the write fails like any other.
        cases = [
            ("signal", signal.SIG_DFL, Outcome(-signal.SIGXFSZ, b"", b"")),
            ("signal ignored", signal.SIG_IGN, Outcome(1, self.write_error("File too large"), b"")),
        ]
        for name, disposition, expected in cases:
            def limit(disposition=disposition):
                signal.signal(signal.SIGXFSZ, disposition)
                resource.setrlimit(resource.RLIMIT_FSIZE,
                                   (0, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
            with self.subTest(name):
                self.assert_outcome(self.run_to_file(preexec_fn=limit), expected)

    @labelled("terminal")
    @needs_posix("pseudo-terminals")
    def test_closed_stdout_does_not_reach_the_terminal(self):
        self.assert_outcome(run_on_terminal(self.command, stdout=CLOSED),
                            Outcome(1, Shows([WRITE_ERROR.decode() + "Bad file descriptor"],
                                             [(TITLE, 0)]), None))

    def test_reader_that_leaves_early(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            outcome = self.run_program(stdout=writer)
        finally:
            os.close(writer)
        if self.windows:
            # Windows has no SIGPIPE: the write fails, and is told as POSIX tells it.
            expected = Outcome(1, self.write_error("Broken pipe"), None)
        else:
            expected = Outcome(-signal.SIGPIPE, b"", None)
        self.assert_outcome(outcome, expected)


@needs_posix("pseudo-terminals")
class Title(EndToEndTestCase):
    """With a controlling terminal the title is shown on it, never in the report, and never at the
    cost of the report."""

    GROUP = "title"
    LABELS = ("terminal",)

    # Far more than the program needs; one that waits on the suspended terminal never ends.
    SUSPENDED_TIMEOUT = 30

    def test_before_the_report_lines(self):
        outcome = run_on_terminal(self.command)
        self.assert_outcome(outcome, Outcome(0, Shows([line.decode() for line in LINES],
                                                      [(TITLE, 0)]), None))
        self.assertTrue(outcome.stderr.startswith(TITLE_SEQUENCE), outcome.stderr)

    # How a job runs the program, and whether it is then in the terminal's foreground. A script
    # and a pipeline run it in their shell's process group, which it does not lead.
    JOBS = [
        ("run directly", [], True),
        ("by a shell script", ["sh", "-c", '"$@"; :', "sh"], True),
        ("second in a pipeline", ["sh", "-c", ': | "$@"', "sh"], True),
        ("as a background job", BACKGROUND_SHELL, False),
    ]

    def test_set_by_every_foreground_job(self):
        for name, job, in_foreground in self.JOBS:
            with self.subTest(name):
                if not in_foreground and self.windows:
                    self.skipTest("wine's console sets the title for a background job too")
                outcome = run_on_terminal(job + self.command, stdout=TO_FILE)
                self.assert_outcome(outcome, Outcome(0, TITLE_SEQUENCE if in_foreground else b"",
                                                     self.report()))

    def test_reaches_the_terminal_while_the_report_goes_to_a_file(self):
        self.assert_outcome(run_on_terminal(self.command, stdout=TO_FILE),
                            Outcome(0, TITLE_SEQUENCE, self.report()))

    @watches_posix_mechanics("the terminal is written by wine's console, which waits for it, as "
                             "a paused Windows console holds up its writers")
    def test_suspended_terminal_does_not_hold_up_the_report(self):
        # Output suspended as Ctrl-S does it: a write that waited for it to resume would wait for
        # a user who may never come.
        def suspend(terminal):
            termios.tcflow(terminal.slave, termios.TCOOFF)

        def wait_then_resume(terminal, process):
            try:
                process.wait(timeout=self.SUSPENDED_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                self.fail("the program waited for the suspended terminal")
            finally:
                termios.tcflow(terminal.slave, termios.TCOON)
        outcome = run_on_terminal(self.command, stdout=TO_FILE, before_start=suspend,
                                  while_running=wait_then_resume)
        self.assert_outcome(outcome, Outcome(0, Shows([], [(TITLE, 0)], title_optional=True),
                                             self.report()))

    @watches_posix_mechanics("tostop and job control are POSIX terminal mechanics; the Windows "
                             "program's console belongs to wine")
    def test_skipped_by_a_background_job_on_a_tostop_terminal(self):
        outcome = run_on_terminal(BACKGROUND_SHELL + self.command, stdout=TO_FILE, tostop=True)
        # Only the foreground may write to a tostop terminal.
        self.assert_outcome(outcome, Outcome(0, b"", self.report()))


def add_options(parser):
    parser.add_argument("--system", required=True)
    parser.add_argument("--linkage", choices=("static", "shared"), required=True)
    parser.add_argument("--locale", required=True,
                        help="an installed locale unlike the classic one, to run the program in")


if __name__ == "__main__":
    main(sys.modules[__name__], add_options)
