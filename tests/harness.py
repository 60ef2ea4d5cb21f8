"""What the test scripts here share: the command line CTest gives them, the list of cases they
offer CTest, and one assertion per run of the program that shows how it ended.

    SCRIPT --list
    SCRIPT [options] [unittest options and case names] -- [LAUNCHER...] PROGRAM

With --list a script prints one line per case, `NAME CASE LABEL...`, from which CTest makes one
test each; it needs no program for that. Otherwise the cases run against the program after `--`,
and a run in which every case was skipped ends with SKIPPED, which CTest counts as skipped.
"""

import argparse
import re
import sys
import typing
import unittest

SKIPPED = 77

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


class Matching:
    """Equal to the bytes that the regular expression matches whole."""

    def __init__(self, pattern):
        self.pattern = re.compile(pattern)

    def __eq__(self, other):
        return isinstance(other, bytes) and self.pattern.fullmatch(other) is not None

    def __repr__(self):
        return f"Matching({self.pattern.pattern!r})"


def labelled(*labels):
    """Files one case under labels beside its group's."""
    def label(case):
        case.labels = labels
        return case
    return label


class ProgramTestCase(unittest.TestCase):
    """A group of cases that CTest knows by GROUP and finds under LABELS."""

    GROUP = None
    LABELS = ()

    def assert_outcome(self, actual, expected):
        if actual == expected:
            return
        lines = ["the run ended otherwise than expected:"]
        for field, found, wanted in zip(Outcome._fields, actual, expected):
            lines.append(f"  {field}: {found!r}")
            if found != wanted:
                lines.append(f"  {' ' * len(field)}  expected {wanted!r}")
        self.fail("\n".join(lines))


def cases(module):
    loader = unittest.TestLoader()
    for group in vars(module).values():
        if isinstance(group, type) and issubclass(group, ProgramTestCase) and group.GROUP:
            for method in loader.getTestCaseNames(group):
                labels = group.LABELS + getattr(getattr(group, method), "labels", ())
                yield (f"{group.GROUP}.{method.removeprefix('test_')}",
                       f"{group.__name__}.{method}", labels)


def main(module, add_options, configure):
    """Runs the module's cases. add_options(parser) declares the script's own options;
    configure(options, command) takes them and the program's command line before any case runs."""
    split = sys.argv.index("--") if "--" in sys.argv else len(sys.argv)
    parser = argparse.ArgumentParser(description=module.__doc__.splitlines()[0])
    parser.add_argument("--list", action="store_true", help="list the cases for CTest and exit")
    add_options(parser)
    if "--list" in sys.argv[1:split]:
        for name, case, labels in cases(module):
            print(name, case, *labels)
        return
    options, unittest_args = parser.parse_known_args(sys.argv[1:split])
    command = sys.argv[split + 1:]
    if not command:
        parser.error("give the program to test after --")
    configure(options, command)
    program = unittest.main(module=module, argv=[sys.argv[0]] + unittest_args, verbosity=2,
                            exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(SKIPPED)
