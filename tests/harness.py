"""What the test scripts here share: the command line CTest gives them, the list of cases they
offer CTest, and one assertion per run of the program that shows how it ended.

    SCRIPT --list
    SCRIPT [options] [CLASS.METHOD...] -- [LAUNCHER...] PROGRAM

With --list a script prints one line per case, `NAME CASE LABEL...`, from which CTest makes one
test each; it needs no program for that. Otherwise the cases named (all when none is) run against
the program after `--`. A case counts as skipped when it was skipped whole or when every one of
its rows (subtests) was; a run in which every case was skipped ends with SKIPPED (77), which
tests/CMakeLists.txt tells CTest how to count.
"""

import argparse
import collections
import contextlib
import os
import signal
import subprocess
import sys
import typing
import unittest

SKIPPED = 77

# Standard output closed, wherever a case may ask for it.
CLOSED = "closed"

# Guards each run against a hang only; wine's start alone can take seconds on a loaded machine.
TIMEOUT = 120


class Outcome(typing.NamedTuple):
    """How one run ended, compared whole, so that a failure shows all three: a wrong report is
    most often explained by the status or the message beside it (a crash, a missing DLL).

    On a terminal, standard error is the terminal, so stderr holds all the terminal received, and
    output what went to standard output elsewhere (None when that was the terminal too)."""

    status: int
    stderr: object
    output: object


def output_of(*command):
    """What a tool writes to standard output, read in the C locale, as
    cmake/QuendrillLinkage.cmake reads objdump; its failure fails the case, with what it said."""
    environment = {name: value for name, value in os.environ.items() if name != "LANGUAGE"}
    result = subprocess.run(command, capture_output=True, text=True,
                            env={**environment, "LC_ALL": "C"})
    if result.returncode != 0:
        raise AssertionError(f"{command[0]} ended with exit status {result.returncode}: "
                             f"{result.stderr}")
    return result.stdout


class _Session(subprocess.Popen):
    """A program that a case runs in a session of its own, to give it no controlling terminal,
    leaves the suite's process group, which a signal to the group (Ctrl-C, or the end of a
    release that runs the suite) then does not reach: the suite ends each such program itself,
    by its group, as it ends (end_on_signals)."""

    started = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        if kwargs.get("start_new_session"):
            _Session.started.append(self.pid)


subprocess.Popen = _Session


STOPS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


def end_on_signals():
    """HUP, INT, QUIT and TERM send TERM to the group of every program started in a session of
    its own, and end the run, which then exits with 128 and their number (main). A signal that
    the caller ignored stays so: the background jobs of a shell ignore INT and QUIT. The end is
    raised as KeyboardInterrupt, the one exception that unittest does not take for a case's
    error and go on after, and the cases' temporary files go as it unwinds."""
    def ended(number, _):
        for stop in STOPS:
            signal.signal(stop, signal.SIG_IGN)
        for group in _Session.started:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(group, signal.SIGTERM)
        end_on_signals.status = 128 + number
        raise KeyboardInterrupt

    for number in STOPS:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, ended)


def labelled(*labels):
    """Files one case under labels beside its group's."""
    def label(case):
        case.labels = getattr(case, "labels", ()) + labels
        return case
    return label


class ProgramTestCase(unittest.TestCase):
    """A group of cases that CTest knows by GROUP and finds under LABELS. main() gives every case
    the script's parsed options and the command that runs the program."""

    GROUP = None
    LABELS = ()
    options = None
    command = None

    def assert_outcome(self, actual, expected):
        if actual == expected:
            return
        lines = ["the run ended otherwise than expected:"]
        for field, found, wanted in zip(Outcome._fields, actual, expected):
            lines.append(f"  {field}: {found!r}")
            if found != wanted:
                lines.append(f"  {' ' * len(field)}  expected {wanted!r}")
        self.fail("\n".join(lines))


class CaseResult(unittest.TextTestResult):
    """Tells which cases were skipped: skipped whole, or in every row they ran."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.rows = collections.defaultdict(collections.Counter)

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        self.rows[test.id()]["ran"] += 1

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        case = getattr(test, "test_case", None)  # the case of a row (subtest)
        if case is None:
            self.rows[test.id()]["skipped whole"] += 1
        else:
            self.rows[case.id()]["skipped rows"] += 1

    def skipped_cases(self):
        return [case for case, rows in self.rows.items()
                if rows["skipped whole"] or rows["skipped rows"] and not rows["ran"]]


def cases(module):
    """Each case of the module: its CTest name, its unittest name and its labels."""
    loader = unittest.TestLoader()
    for group in vars(module).values():
        if isinstance(group, type) and issubclass(group, ProgramTestCase) and group.GROUP:
            for method in loader.getTestCaseNames(group):
                labels = group.LABELS + getattr(getattr(group, method), "labels", ())
                yield (f"{group.GROUP}.{method.removeprefix('test_')}",
                       f"{group.__name__}.{method}", labels)


def main(module, add_options=lambda parser: None):
    """Runs the module's cases, or those named, against the command after `--`.
    add_options(parser) declares the script's own options."""
    split = sys.argv.index("--") if "--" in sys.argv else len(sys.argv)
    parser = argparse.ArgumentParser(description=module.__doc__.splitlines()[0])
    parser.add_argument("--list", action="store_true", help="list the cases for CTest and exit")
    parser.add_argument("cases", nargs="*", metavar="CLASS.METHOD",
                        help="the cases to run (all when none is named)")
    add_options(parser)
    if "--list" in sys.argv[1:split]:
        for name, case, labels in cases(module):
            print(name, case, *labels)
        return
    options = parser.parse_args(sys.argv[1:split])
    if split + 1 >= len(sys.argv):
        parser.error("give the program to test after --")
    known = [case for _, case, _ in cases(module)]
    unknown = [case for case in options.cases if case not in known]
    if unknown:
        parser.error(f"no such case: {', '.join(unknown)}")
    ProgramTestCase.options = options
    ProgramTestCase.command = sys.argv[split + 1:]
    end_on_signals()
    suite = unittest.TestLoader().loadTestsFromNames(options.cases or known, module)
    try:
        result = unittest.TextTestRunner(verbosity=2, resultclass=CaseResult).run(suite)
    except KeyboardInterrupt:
        sys.exit(getattr(end_on_signals, "status", 128 + signal.SIGINT))
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped_cases()) == result.testsRun:
        print(f"skipped: exit status {SKIPPED}; tests/CMakeLists.txt says whether CTest counts "
              "it as a skip or as a failure here", file=sys.stderr)
        sys.exit(SKIPPED)
