#!/usr/bin/env python3
"""Checks that quendrill.exe is what a Windows user can download and run: a 32-bit console
program that tells its version and needs no DLL but those its linkage implies.

    executable_test.py --objdump OBJDUMP --windres WINDRES --version VERSION
                       --linkage static|shared [unittest options] -- PROGRAM
    executable_test.py --list

OBJDUMP and WINDRES are the cross binutils' tools; VERSION is the project's.
"""

import re
import subprocess
import sys

from harness import ProgramTestCase, main

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}
# Linked against the shared run-time, the program needs the C++ library and GCC's support
# library (dw2: 32-bit GCC's exception unwinding) beside the system's DLLs.
DLLS = {
    "static": SYSTEM_DLLS,
    "shared": SYSTEM_DLLS | {"libstdc++-6.dll", "libgcc_s_dw2-1.dll"},
}

# Filled in from the command line before the tests run.
OBJDUMP = WINDRES = VERSION = LINKAGE = PROGRAM = None


def output(*command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"{command[0]} ended with exit status {result.returncode}: "
                             f"{result.stderr}")
    return result.stdout


class Executable(ProgramTestCase):
    GROUP = "executable"
    LABELS = ("windows",)

    def test_32_bit_console_program(self):
        headers = output(OBJDUMP, "-p", PROGRAM)
        self.assertRegex(headers, r"file format pei-i386")
        self.assertRegex(headers, r"Magic\s+010b\s+\(PE32\)")
        self.assertRegex(headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")

    def test_imports_only_the_dlls_its_linkage_implies(self):
        headers = output(OBJDUMP, "-p", PROGRAM)
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}
        self.assertEqual(dlls, DLLS[LINKAGE], f"linked with the {LINKAGE} run-time")

    def test_version_information_is_the_projects(self):
        resources = output(WINDRES, "-i", PROGRAM, "-O", "rc")
        numbers = (VERSION.split(".") + ["0"] * 4)[:4]
        for field in ("FILEVERSION", "PRODUCTVERSION"):
            with self.subTest(field):
                found = re.search(rf"^\s*{field}\s+(\d+),\s*(\d+),\s*(\d+),\s*(\d+)\s*$",
                                  resources, re.MULTILINE)
                self.assertIsNotNone(found, resources)
                self.assertEqual(list(found.groups()), numbers)
        strings = dict(re.findall(r'^\s*VALUE "(\w+)", "([^"]*)"', resources, re.MULTILINE))
        self.assertEqual({key: strings.get(key) for key in
                          ("FileVersion", "ProductVersion", "ProductName", "OriginalFilename")},
                         {"FileVersion": VERSION, "ProductVersion": VERSION,
                          "ProductName": "Quendrill", "OriginalFilename": "quendrill.exe"})
        self.assertTrue(strings.get("FileDescription"), "Windows shows it as the program's name")


def add_options(parser):
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--windres", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--linkage", choices=sorted(DLLS), required=True)


def configure(options, command):
    global OBJDUMP, WINDRES, VERSION, LINKAGE, PROGRAM
    OBJDUMP, WINDRES, VERSION, LINKAGE = (options.objdump, options.windres, options.version,
                                         options.linkage)
    PROGRAM = command[-1]


if __name__ == "__main__":
    main(sys.modules[__name__], add_options, configure)
