#!/usr/bin/env python3
"""Checks that quendrill.exe is what a Windows user can copy and run: a 32-bit console program
that needs no DLL beyond the system's own.

    executable_test.py OBJDUMP PROGRAM
"""

import re
import subprocess
import sys
import unittest

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}


class WindowsExecutable(unittest.TestCase):
    def test_32_bit_console_program_needing_only_system_dlls(self):
        headers = subprocess.run([OBJDUMP, "-p", PROGRAM], capture_output=True, text=True,
                                 check=True).stdout
        self.assertRegex(headers, r"file format pei-i386")
        self.assertRegex(headers, r"Magic\s+010b\s+\(PE32\)")
        self.assertRegex(headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}
        self.assertLessEqual(dlls, SYSTEM_DLLS, "a user's Windows may not have these")


if __name__ == "__main__":
    OBJDUMP, PROGRAM = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)
