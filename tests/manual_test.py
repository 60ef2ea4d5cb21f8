#!/usr/bin/env python3
"""Tests of the manual page, quendrill(1): groff formats it without a warning, lexgrog reads its
NAME line as man's index does, its heading names the version and a date, and the page that man
renders shows the four report lines, the title, the exit statuses 0 and 1, and in its footer the
version and the date.

    manual_test.py --version X.Y [CLASS.METHOD...] -- PAGE
    manual_test.py --list

PAGE is the installed page where the suite tests an install, else the one the build made; X.Y
the version it must name. Which date it names, cmake/ManualPage.cmake says, and .ci/checks.sh
checks (manual_page); here it must be a day of the calendar, written YYYY-MM-DD.
"""

import datetime
import os
import re
import shutil
import subprocess
import sys

from harness import ProgramTestCase, main

REPORT = [
    "Before swap, value of a :100",
    "Before swap, value of b :200",
    "After swap, value of a :100",
    "After swap, value of b :200",
]
NAME_LINE = "quendrill - show what passing arguments by value means"
INSTALL = "On Debian: apt-get install groff-base man-db"
# A width of its own, so that the lines are broken the same wherever the suite runs.
WIDTH = "80"


def run_tool(*command, environment=None):
    """How a tool ended, and what it wrote to standard output and standard error, read in the C
    locale. A missing tool fails the case, saying what to install: it can run wherever that is."""
    if shutil.which(command[0]) is None:
        raise AssertionError(f"{command[0]} is needed to check the manual page. {INSTALL}")
    environment = {name: value for name, value in (environment or os.environ).items()
                   if name != "LANGUAGE"}
    result = subprocess.run(command, capture_output=True, text=True,
                            env={**environment, "LC_ALL": "C"})
    return result.returncode, result.stdout, result.stderr


def sections(text):
    """The rendered page's sections by heading: each heading stands at the line's start, the text
    beneath it indented."""
    found = {}
    heading = None
    for line in text.splitlines():
        if line and not line[0].isspace():
            heading = line
            found[heading] = []
        elif heading is not None:
            found[heading].append(line)
    return found


def calendar_day(text):
    """Whether a date is a day of the calendar, written YYYY-MM-DD."""
    try:
        return bool(re.fullmatch(r"\d{4}-\d\d-\d\d", text) and datetime.date.fromisoformat(text))
    except ValueError:
        return False


def tags(lines):
    """The tags of a section's tagged paragraphs: each a number alone at the section's own
    indent, which man's macros set and which differs between groff's versions, then its text
    after a gap."""
    indent = min((len(line) - len(line.lstrip()) for line in lines if line.strip()), default=0)
    return [match[1] for line in lines
            if (match := re.fullmatch(r" {%d}(\d+) {2,}\S.*" % indent, line))]


class Manual(ProgramTestCase):
    GROUP = "manual"
    LABELS = ("manual",)

    def setUp(self):
        self.page = self.command[-1]

    def test_groff_formats_it_without_a_warning(self):
        self.assertEqual(run_tool("groff", "-t", "-man", "-ww", "-z", self.page), (0, "", ""))

    def test_lexgrog_reads_the_name_line(self):
        self.assertEqual(run_tool("lexgrog", self.page), (0, f'{self.page}: "{NAME_LINE}"\n', ""))

    def test_heading_names_the_version_and_a_date(self):
        with open(self.page, encoding="utf-8") as page:
            heading = next((line for line in page if line.startswith(".TH ")), "no .TH line\n")
        match = re.fullmatch(r'\.TH QUENDRILL 1 "([^"]*)" "quendrill ([^"]*)" "User Commands"\n',
                             heading)
        self.assertTrue(match, heading)
        self.assertEqual(match[2], self.options.version, heading)
        self.assertTrue(calendar_day(match[1]), heading)

    def test_rendered_by_man(self):
        # man's own settings in the environment would change the rendering: options, a width
        # or the formatting kept for a terminal.
        environment = {name: value for name, value in os.environ.items()
                       if not name.startswith("MAN")}
        status, text, errors = run_tool("man", "--pager=cat", "-l", self.page,
                                        environment={**environment, "MANWIDTH": WIDTH})
        self.assertEqual((status, errors), (0, ""), text)
        page = sections(text)
        description = [line.strip() for line in page.get("DESCRIPTION", [])]
        # The title stands in running text, which man may break and pad anywhere.
        running_text = " ".join(" ".join(description).split())
        # Each row: what the rendered page must show, and what it shows.
        rows = [
            ("report lines", REPORT, [line for line in description if line in REPORT]),
            ("title", ["Quendrill"], re.findall(r'console title to "([^"]*)"', running_text)),
            ("exit statuses", ["0", "1"], tags(page.get("EXIT STATUS", []))),
        ]
        # The footer: the source, the date and the page's name, apart.
        footer = re.split(r" {2,}", text.rstrip("\n").rsplit("\n", 1)[-1].strip())
        rows.append(("footer", [f"quendrill {self.options.version}", True, "QUENDRILL(1)"],
                     [*footer[:1], *map(calendar_day, footer[1:2]), *footer[2:]]))
        for name, expected, shown in rows:
            with self.subTest(name):
                self.assertEqual(shown, expected, text)


def add_options(parser):
    parser.add_argument("--version", required=True, help="the version the page must name")


if __name__ == "__main__":
    main(sys.modules[__name__], add_options)
