#!/usr/bin/env python3
"""Checks that quendrill.exe is what a Windows user can download and run: a 32-bit console
program that tells its version, runs as the user who starts it on every Windows from 7 on, and
needs no DLL but those its linkage implies.

    executable_test.py --objdump OBJDUMP --windres WINDRES --version VERSION
                       --linkage static|shared [unittest options] -- PROGRAM
    executable_test.py --list

OBJDUMP and WINDRES are the cross binutils' tools; VERSION is the project's.
"""

import ast
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

from harness import ProgramTestCase, main

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}
# Linked against the shared run-time, the program needs the C++ library and GCC's support
# library (dw2: 32-bit GCC's exception unwinding) beside the system's DLLs.
DLLS = {
    "static": SYSTEM_DLLS,
    "shared": SYSTEM_DLLS | {"libstdc++-6.dll", "libgcc_s_dw2-1.dll"},
}

# The manifest's names for the Windows versions a program was written for.
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
MANIFEST_NAMESPACES = {
    "asm1": "urn:schemas-microsoft-com:asm.v1",
    "asm3": "urn:schemas-microsoft-com:asm.v3",
    "compatibility": "urn:schemas-microsoft-com:compatibility.v1",
}

# Filled in from the command line before the tests run.
OBJDUMP = WINDRES = VERSION = LINKAGE = PROGRAM = None


def output(*command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"{command[0]} ended with exit status {result.returncode}: "
                             f"{result.stderr}")
    return result.stdout


def version_numbers():
    """The project's version as the four numbers Windows wants."""
    return (VERSION.split(".") + ["0"] * 4)[:4]


def manifest(resources):
    """The application manifest among the resources that windres decompiled: resource 1 of type
    24 (RT_MANIFEST), its text given as C-like string literals with quotes doubled."""
    found = re.search(r"^1 24\b.*?\nBEGIN\n(.*?)^END$", resources, re.MULTILINE | re.DOTALL)
    if not found:
        raise AssertionError(f"no application manifest among the resources:\n{resources}")
    literals = re.findall(r'^\s*("(?:[^"\\]|""|\\.)*")\s*$', found[1], re.MULTILINE)
    return "".join(ast.literal_eval(literal.replace('""', '\\"')) for literal in literals)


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
        numbers = version_numbers()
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

    def test_manifest_runs_it_as_invoked_on_windows_7_to_11(self):
        # Without a requested execution level, a 32-bit program may be taken for an installer and
        # its writes to protected places redirected; without supportedOS, Windows shims it.
        root = ElementTree.fromstring(manifest(output(WINDRES, "-i", PROGRAM, "-O", "rc")))
        identity = root.find("asm1:assemblyIdentity", MANIFEST_NAMESPACES)
        self.assertIsNotNone(identity)
        self.assertEqual(identity.get("version"), ".".join(version_numbers()))
        levels = [(level.get("level"), level.get("uiAccess")) for level in root.iterfind(
            "asm3:trustInfo/asm3:security/asm3:requestedPrivileges/asm3:requestedExecutionLevel",
            MANIFEST_NAMESPACES)]
        self.assertEqual(levels, [("asInvoker", "false")])
        entries = root.iterfind(
            "compatibility:compatibility/compatibility:application/compatibility:supportedOS",
            MANIFEST_NAMESPACES)
        supported = [SUPPORTED_OS.get(entry.get("Id"), entry.get("Id")) for entry in entries]
        self.assertEqual(supported, list(SUPPORTED_OS.values()))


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
