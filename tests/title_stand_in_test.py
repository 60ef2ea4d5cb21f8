#!/usr/bin/env python3
"""Tests of the POSIX stand-in for the console title: a small program sets titles the program
itself never sets (controls, escape sequences, bytes above 0x7F, titles longer than the buffer)
on a raw pseudo-terminal, and the exact bytes the terminal receives are checked.

    title_stand_in_test.py [CLASS.METHOD...] -- SET_CONSOLE_TITLE
    title_stand_in_test.py --list
"""

import sys

from harness import Outcome, ProgramTestCase, main

try:
    from terminal import run_on_terminal
except ImportError:
    run_on_terminal = None

INTRODUCER = b"\x1b]0;"
TERMINATOR = b"\x07"
# The stand-in writes at most this many bytes: introducer, title and terminator.
SEQUENCE_LIMIT = 256
ROOM = SEQUENCE_LIMIT - len(INTRODUCER) - len(TERMINATOR)

C0_CONTROLS_BUT_NUL = bytes(range(0x01, 0x20))  # an argument cannot hold NUL
DELETE = b"\x7f"


class TitleStandIn(ProgramTestCase):
    GROUP = "title_stand_in"
    LABELS = ("terminal", "unit")

    # Each title with what reaches the terminal between the introducer and the terminator.
    TITLES = [
        ("plain", b"Quendrill", b"Quendrill"),
        ("the first and the last printable, blank and tilde", b" a b ~", b" a b ~"),
        ("empty", b"", b""),
        ("BEL would end the title early", b"a\x07b", b"ab"),
        ("ESC would start a sequence", b"a\x1bb", b"ab"),
        ("a whole sequence inside", b"x\x1b]0;evil\x07\x1b[2Jy", b"x]0;evil[2Jy"),
        ("every C0 control and DEL", b"<" + C0_CONTROLS_BUT_NUL + DELETE + b">", b"<>"),
        ("bytes of 0x80 and above pass", b"\x80\x9b\x9d\xc3\xa9\xff", b"\x80\x9b\x9d\xc3\xa9\xff"),
        ("longer than the buffer is cut", b"x" * (4 * SEQUENCE_LIMIT), b"x" * ROOM),
        ("one byte more than fits", b"x" * (ROOM + 1), b"x" * ROOM),
        ("exactly what fits", b"x" * ROOM, b"x" * ROOM),
        ("controls left out take no room", b"\x01" * (2 * SEQUENCE_LIMIT) + b"end", b"end"),
    ]

    def test_exact_bytes_for_each_title(self):
        if run_on_terminal is None:
            self.skipTest("needs a POSIX host: pseudo-terminals")
        for name, title, shown in self.TITLES:
            with self.subTest(name):
                self.assert_outcome(run_on_terminal(self.command + [title], raw=True),
                                    Outcome(0, INTRODUCER + shown + TERMINATOR, None))


if __name__ == "__main__":
    main(sys.modules[__name__])
