#!/usr/bin/env python3
"""Checks that quendrill.exe is what a Windows user can download and run: a 32-bit console
program that tells its version, runs as the user who starts it on every Windows from the oldest
it names on, is hardened as Windows' own tools would make it, needs no DLL but those its linkage
implies, and comes with a text its users can read.

    executable_test.py --objdump OBJDUMP --windres WINDRES --version VERSION
                       --linkage static|shared --oldest-windows NAME --readme README.txt
                       --cpack-config CPackConfig.cmake
                       (--installed FOLDER | --build-tree TREE --cmake CMAKE --config CONFIG)
                       [CLASS.METHOD...] -- [LAUNCHER...] PROGRAM
    executable_test.py --list

OBJDUMP and WINDRES are the cross binutils' tools; VERSION is the project's; NAME is the oldest
Windows the program runs on, as the manifest's list names it; the launcher (wine) runs it here.
README.txt's facts are read against the exe and CPack's configuration of the zip, and the files
it names beside the exe against the unpacked package's FOLDER, or TREE installed by CMAKE.
"""

import ast
import contextlib
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

from harness import TIMEOUT, ProgramTestCase, labelled, main, output_of

REPORT = [b"Before swap, value of a :100", b"Before swap, value of b :200",
          b"After swap, value of a :100", b"After swap, value of b :200"]
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}
# The DLLs that the exe imports itself under each linkage, as cmake/QuendrillLinkage.cmake names
# them; theirs are read in the install.
DLLS = {
    "static": SYSTEM_DLLS,
    "shared": SYSTEM_DLLS | {"libstdc++-6.dll", "libgcc_s_dw2-1.dll"},
}

# The manifest's names for the Windows versions a program was written for, oldest first, and the
# version each gives in a PE header.
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": ("Windows 7", (6, 1)),
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": ("Windows 8", (6, 2)),
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": ("Windows 8.1", (6, 3)),
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": ("Windows 10 and 11", (10, 0)),
}
WINDOWS_VERSIONS = dict(SUPPORTED_OS.values())

# The flags that cmake/QuendrillBuildFlags.cmake asks the linker for, as the header names them.
HARDENING = ["DYNAMIC_BASE", "NX_COMPAT", "TERMINAL_SERVICE_AWARE", "NO_SEH"]
MANIFEST_NAMESPACES = {
    "asm1": "urn:schemas-microsoft-com:asm.v1",
    "asm3": "urn:schemas-microsoft-com:asm.v3",
    "compatibility": "urn:schemas-microsoft-com:compatibility.v1",
}


def version_numbers(version):
    """The project's version as the four numbers Windows wants."""
    return (version.split(".") + ["0"] * 4)[:4]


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

    def setUp(self):
        *self.launcher, self.program = self.command

    def headers(self):
        return output_of(self.options.objdump, "-p", self.program)

    def resources(self):
        return output_of(self.options.windres, "-i", self.program, "-O", "rc")

    def test_32_bit_console_program(self):
        headers = self.headers()
        self.assertRegex(headers, r"file format pei-i386")
        self.assertRegex(headers, r"Magic\s+010b\s+\(PE32\)")
        self.assertRegex(headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")

    def test_header_names_the_oldest_windows(self):
        oldest = WINDOWS_VERSIONS[self.options.oldest_windows]
        for field in ("OSystem", "Subsystem"):
            with self.subTest(field):
                self.assertEqual(self.header_version(field), oldest, f"{field} version")

    def test_hardened(self):
        headers = self.headers()
        characteristics = re.search(r"^DllCharacteristics\s+[0-9a-f]+\n((?:\t+\w+\n)*)",
                                    headers, re.MULTILINE)
        self.assertIsNotNone(characteristics, headers)
        self.assertEqual(sorted(set(HARDENING) - set(characteristics[1].split())), [],
                         "missing from DllCharacteristics")
        # A base chosen at random needs the relocations to move the image there.
        relocations = re.search(r"^Entry 5 [0-9a-f]{8} ([0-9a-f]{8}) Base Relocation Directory",
                                headers, re.MULTILINE)
        self.assertIsNotNone(relocations, headers)
        self.assertNotEqual(int(relocations[1], 16), 0, "no base relocations")

    def test_no_code_registers_an_exception_handler(self):
        # A 32-bit program registers a handler by linking it into the chain that starts at %fs:0.
        code = output_of(self.options.objdump, "--disassemble", "--section=.text", self.program)
        self.assertEqual(re.findall(r"^.*%fs:0x0\b.*$", code, re.MULTILINE), [])

    @labelled("linkage")
    def test_imports_only_the_dlls_its_linkage_implies(self):
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", self.headers())}
        linkage = self.options.linkage
        self.assertEqual(dlls, DLLS[linkage], f"linked with the {linkage} run-time")

    def test_version_information_is_the_projects(self):
        resources = self.resources()
        version = self.options.version
        numbers = version_numbers(version)
        for field in ("FILEVERSION", "PRODUCTVERSION"):
            with self.subTest(field):
                found = re.search(rf"^\s*{field}\s+(\d+),\s*(\d+),\s*(\d+),\s*(\d+)\s*$",
                                  resources, re.MULTILINE)
                self.assertIsNotNone(found, resources)
                self.assertEqual(list(found.groups()), numbers)
        strings = dict(re.findall(r'^\s*VALUE "(\w+)", "([^"]*)"', resources, re.MULTILINE))
        self.assertEqual({key: strings.get(key) for key in
                          ("FileVersion", "ProductVersion", "ProductName", "OriginalFilename")},
                         {"FileVersion": version, "ProductVersion": version,
                          "ProductName": "Quendrill", "OriginalFilename": "quendrill.exe"})
        self.assertTrue(strings.get("FileDescription"), "Windows shows it as the program's name")

    def test_version_information_names_its_own_language(self):
        # Windows looks up the strings by the language and code page that Translation names.
        resources = self.resources()
        number = r"(0x[0-9A-Fa-f]+|\d+)"
        blocks = re.findall(r'^\s*BLOCK "([0-9A-Fa-f]{4})([0-9A-Fa-f]{4})"', resources,
                            re.MULTILINE)
        translations = re.findall(rf'^\s*VALUE "Translation",\s*{number},\s*{number}',
                                  resources, re.MULTILINE)
        self.assertTrue(blocks, "no block of strings found")
        self.assertTrue(translations, "no Translation found")
        self.assertEqual(
            [(int(language, 16), int(code_page, 16)) for language, code_page in blocks],
            [(int(language, 0), int(code_page, 0)) for language, code_page in translations])

    def test_manifest_runs_it_as_invoked_from_the_oldest_windows_on(self):
        root = ElementTree.fromstring(manifest(self.resources()))
        identity = root.find("asm1:assemblyIdentity", MANIFEST_NAMESPACES)
        self.assertIsNotNone(identity)
        self.assertEqual(identity.get("version"), ".".join(version_numbers(self.options.version)))
        levels = [(level.get("level"), level.get("uiAccess")) for level in root.iterfind(
            "asm3:trustInfo/asm3:security/asm3:requestedPrivileges/asm3:requestedExecutionLevel",
            MANIFEST_NAMESPACES)]
        self.assertEqual(levels, [("asInvoker", "false")])
        entries = root.iterfind(
            "compatibility:compatibility/compatibility:application/compatibility:supportedOS",
            MANIFEST_NAMESPACES)
        supported = [SUPPORTED_OS.get(entry.get("Id"), (entry.get("Id"),))[0] for entry in entries]
        names = list(WINDOWS_VERSIONS)
        self.assertEqual(supported, names[names.index(self.options.oldest_windows):])

    def test_runs_from_cmd_in_its_folder_and_tells_its_exit_status(self):
        # As README.txt tells a Windows user to run it and to see its exit status.
        folder, name = os.path.split(os.path.abspath(self.program))
        result = subprocess.run([*self.launcher, "cmd", "/c", f"{name} & echo %ERRORLEVEL%"],
                                cwd=folder, capture_output=True, stdin=subprocess.DEVNULL,
                                timeout=TIMEOUT)
        self.assertEqual((result.returncode, result.stderr, result.stdout),
                         (0, b"", b"".join(line + b"\r\n" for line in [*REPORT, b"0"])))

    def header_version(self, field):
        headers = self.headers()
        return tuple(int(re.search(rf"^{part}{field}Version\s+(\d+)$", headers, re.MULTILINE)[1])
                     for part in ("Major", "Minor"))

    @contextlib.contextmanager
    def shipped(self):
        """The folder of the exe as it ships: that of the unpacked package, or the build installed
        into an empty folder."""
        if self.options.installed:
            yield self.options.installed
            return
        with tempfile.TemporaryDirectory() as prefix:
            output_of(self.options.cmake, "--install", self.options.build_tree,
                      "--config", self.options.config, "--prefix", prefix)
            yield prefix

    def files_beside_the_exe(self):
        with self.shipped() as folder:
            return sorted(os.listdir(folder))

    @labelled("wine")
    def test_runs_as_it_ships_with_no_dll_folder(self):
        # Only the DLLs beside it, as on a Windows machine that has nothing else of the compiler's.
        launcher = list(self.launcher)
        while "--dlls" in launcher:
            at = launcher.index("--dlls")
            del launcher[at:at + 2]
        with self.shipped() as folder:
            exe = os.path.join(folder, os.path.basename(self.program))
            result = subprocess.run([*launcher, exe], capture_output=True,
                                    stdin=subprocess.DEVNULL, timeout=TIMEOUT)
        self.assertEqual((result.returncode, result.stderr, result.stdout),
                         (0, b"", b"".join(line + b"\r\n" for line in REPORT)))

    def test_readme_for_windows_users(self):
        # CR LF and ASCII alone, for Notepad: CMakeLists.txt says why.
        with open(self.options.readme, "rb") as file:
            text = file.read()
        self.assertEqual(re.findall(rb"[^\r]\n|\r[^\n]", text), [], "a line end other than CR LF")
        self.assertTrue(text.endswith(b"\r\n"))
        self.assertEqual(re.findall(rb"[^\x00-\x7f]", text), [], "not ASCII")
        flowing = " ".join(text.decode().split())

        # Each fact as the exe itself and CPack's configuration of the zip tell it.
        header = self.header_version("OSystem")
        oldest = {version: name for name, version in WINDOWS_VERSIONS.items()}.get(
            header, f"the Windows of version {header}")
        strings = dict(re.findall(r'^\s*VALUE "(\w+)", "([^"]*)"', self.resources(),
                                  re.MULTILINE))
        package = cpack_setting(self.options.cpack_config, "CPACK_PACKAGE_FILE_NAME")
        algorithm = cpack_setting(self.options.cpack_config, "CPACK_PACKAGE_CHECKSUM")
        exe = os.path.basename(self.program)
        for claim in (f"quendrill {strings['ProductVersion']} for Windows",
                      f"quendrill runs on {oldest} and later",
                      f"certutil -hashfile {package}.zip {algorithm}",
                      f"the file {package}.zip.{algorithm.lower()}",
                      f"notepad {package}.zip.{algorithm.lower()}",
                      f"Downloads\\{package}\\{package}\\{exe}",
                      "echo %ERRORLEVEL%",
                      "$LASTEXITCODE", "not signed"):
            with self.subTest(claim):
                self.assertIn(claim, flowing)
        beside = re.search(r"with this (.+?) beside it", flowing)
        self.assertIsNotNone(beside, "no sentence names the files beside the exe")
        named = re.split(r", and |, | and ", beside[1])
        self.assertEqual(sorted([exe, *named]), self.files_beside_the_exe(),
                         "the files README.txt says lie beside the exe")


def cpack_setting(config, name):
    """A setting of CPackConfig.cmake, which CPack reads to make the zip."""
    with open(config, encoding="utf-8") as file:
        found = re.search(rf'^set\({name} "([^"]*)"\)$', file.read(), re.MULTILINE)
    if not found:
        raise AssertionError(f"{config} sets no {name}")
    return found[1]


def add_options(parser):
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--windres", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--linkage", choices=sorted(DLLS), required=True)
    parser.add_argument("--oldest-windows", choices=list(WINDOWS_VERSIONS), required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--cpack-config", required=True, help="the tree's CPackConfig.cmake")
    folder = parser.add_mutually_exclusive_group(required=True)
    folder.add_argument("--installed", help="the folder of the unpacked package's exe")
    folder.add_argument("--build-tree", help="the build tree, installed to read what ships")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--config", default="Release")


if __name__ == "__main__":
    main(sys.modules[__name__], add_options)
