#!/usr/bin/env python3
"""Checks the third-party notices that ship beside the program against the linker's own account
of the link, its trace: every library linked in is named with the Debian package it came from,
whose notices the text holds, with the full text of every licence they name; the terms glibc's
licence asks for stand where glibc is linked in; and the text reads right where it ships. Where
the build could gather no notices, the text says why, and the cases that read the link skip,
saying why.

    notices_test.py --trace TRACE --system NAME --version VERSION [CLASS.METHOD...] -- NOTICES
    notices_test.py --list

TRACE is what the linker printed when it was asked for --trace twice (cmake/LinkTrace.cmake), NAME
the system the program was built for (CMake's system name) and VERSION the project's. The
notices themselves are gathered from the linker's map, a source this test does not read.
"""

import os
import re
import sys

from harness import ProgramTestCase, main


def linked_libraries(trace):
    """The archives and objects of the link given by absolute paths (the build names its own
    relative to the build tree): GNU ld prints each member that it loads from an archive as
    (ARCHIVE)MEMBER, and LLVM's lld as ARCHIVE(MEMBER); an object loaded whole by its path. A
    line with an archive alone is one the linker searched, which need not give anything."""
    archives = re.findall(r"^\(([^)]+)\)[^\s()]+$|^([^\s()]+)\([^\s()]+\)$", trace, re.MULTILINE)
    objects = re.findall(r"^([^\s()]+\.o)$", trace, re.MULTILINE)
    paths = [gnu or llvm for gnu, llvm in archives] + objects
    return sorted({os.path.normpath(path) for path in paths if os.path.isabs(path)})


class Notices(ProgramTestCase):
    GROUP = "notices"
    LABELS = ("notices",)

    def setUp(self):
        with open(self.command[-1], "rb") as file:
            self.raw = file.read()
        self.text = self.raw.decode("utf-8-sig").replace("\r\n", "\n")

    def read_the_link(self):
        """The libraries that the trace names, or a skip where the text says why no notices
        were gathered."""
        missing = re.search(r"Their notices were not gathered for this build: ([^.]*)\.",
                            " ".join(self.text.split()))
        if missing:
            self.skipTest(f"no notices were gathered: {missing[1]}")
        with open(self.options.trace, encoding="utf-8", errors="replace") as file:
            self.libraries = [path for path in linked_libraries(file.read())
                              if not path.startswith(tuple(self.options.own))]

    def listing(self):
        """Each library the text names, with the package it gives for it (None for none)."""
        return {path: package for path, package in re.findall(
            r"^  (/\S+)\n      (?:from the Debian package (\S+)|owned by no Debian package)",
            self.text, re.MULTILINE)}

    def test_name_every_library_linked_in_with_its_packages_notices(self):
        self.read_the_link()
        self.assertTrue(self.libraries, "the trace names no library at all")
        listing = self.listing()
        without = [path for path in self.libraries if not listing.get(path)]
        self.assertEqual(without, [], "linked in, but without a package whose notices are given")
        headings = re.findall(r"^==== The notices of (.*), as Debian gives them in ", self.text,
                              re.MULTILINE)
        noticed = {package for heading in headings for package in heading.split(", ")}
        packages = {listing[path] for path in self.libraries}
        self.assertEqual(sorted(packages - noticed), [], "packages without their notices")

    def test_hold_every_licence_text_they_name(self):
        self.read_the_link()
        named = {os.path.realpath(path.rstrip(".")) for path in re.findall(
            r"/usr/share/common-licenses/[\w.+-]+", self.text)}
        held = set(re.findall(r"^==== The licence text (\S+)$", self.text, re.MULTILINE))
        self.assertTrue(named, "no licence named")
        self.assertEqual(sorted(named - held), [], "licences named but not held")

    def test_glibc_terms_where_glibc_is_linked_in(self):
        self.read_the_link()
        glibc = [path for path in self.libraries if os.path.basename(path) == "libc.a"]
        terms = ["The program is linked statically with the GNU C Library (glibc)",
                 "source package glibc, version",
                 f"quendrill-{self.options.version}-source.tar.gz, published beside this package",
                 "You may modify the program for your own use and reverse engineer it to debug "
                 "such modifications."]
        flowing = " ".join(self.text.split())
        for term in terms:
            with self.subTest(term):
                self.assertEqual(term in flowing, bool(glibc), f"glibc linked in: {glibc}")

    def test_readable_where_they_ship(self):
        if self.options.system == "Windows":
            # As cmake/ThirdPartyNotices.cmake writes them for Notepad, which says why.
            self.assertEqual(re.findall(rb"[^\r]\n|\r[^\n]", self.raw), [], "not CR LF")
            ascii_only = re.fullmatch(rb"[\x00-\x7f]*", self.raw) is not None
            self.assertEqual(self.raw.startswith(b"\xef\xbb\xbf"), not ascii_only,
                             "a byte order mark where, and only where, UTF-8 needs one")
        else:
            self.assertNotIn(b"\r", self.raw)
            self.assertFalse(self.raw.startswith(b"\xef\xbb\xbf"))


def add_options(parser):
    parser.add_argument("--trace", required=True)
    parser.add_argument("--system", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--own", action="append", default=[],
                        help="a folder of the build's own files, which need no notice")


if __name__ == "__main__":
    main(sys.modules[__name__], add_options)
