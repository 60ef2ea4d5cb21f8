#!/usr/bin/env python3
"""Tests of the cause the Windows program tells for a failed write: a small program leaves errno
and _doserrno as msvcrt would after a failed write, and prints the errno value the program would
tell. Wine itself gives only one of Windows' codes for a pipe whose reader has gone.

    write_error_cause_test.py [CLASS.METHOD...] -- [LAUNCHER...] STANDARD_OUTPUT_ERROR
    write_error_cause_test.py --list
"""

import subprocess
import sys

from harness import TIMEOUT, Outcome, ProgramTestCase, main

# msvcrt's errno values, and Windows' error codes.
EPIPE, EINVAL, ENOSPC, EBADF = 32, 22, 28, 9
ERROR_INVALID_HANDLE, ERROR_BROKEN_PIPE, ERROR_DISK_FULL = 6, 109, 112
ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED = 232, 233


class WriteErrorCause(ProgramTestCase):
    GROUP = "write_error_cause"
    LABELS = ("errors", "unit")

    # What msvcrt leaves after a failed write, and the errno the program tells for it.
    CAUSES = [
        ("Windows' code for a vanished reader", EINVAL, ERROR_NO_DATA, EPIPE),
        ("wine's code for a vanished reader", EINVAL, ERROR_PIPE_NOT_CONNECTED, EPIPE),
        ("msvcrt's own broken pipe", EPIPE, ERROR_BROKEN_PIPE, EPIPE),
        ("a full disk", ENOSPC, ERROR_DISK_FULL, ENOSPC),
        ("a closed handle", EBADF, ERROR_INVALID_HANDLE, EBADF),
        ("an invalid argument of another cause", EINVAL, 0, EINVAL),
        ("another errno beside a vanished reader's code", ENOSPC, ERROR_NO_DATA, ENOSPC),
    ]

    def test_vanished_reader_is_a_broken_pipe(self):
        for name, errno, windows_error, told in self.CAUSES:
            with self.subTest(name):
                result = subprocess.run([*self.command, str(errno), str(windows_error)],
                                        capture_output=True, timeout=TIMEOUT,
                                        stdin=subprocess.DEVNULL)
                self.assert_outcome(Outcome(result.returncode, result.stderr, result.stdout),
                                    Outcome(0, b"", f"{told}\r\n".encode()))


if __name__ == "__main__":
    main(sys.modules[__name__])
