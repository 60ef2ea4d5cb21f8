#!/usr/bin/env python3
"""Checks what the native program needs to start: linked statically, neither a program
interpreter nor a shared library, so the tarball's program runs wherever the kernel does; linked
against the shared run-time, the C++ library among the shared libraries. A sanitizer build
carries the sanitizers' run-time, and only such a build.

    linkage_test.py --readelf READELF --linkage static|shared --sanitized yes|no
                    [CLASS.METHOD...] -- PROGRAM
    linkage_test.py --list
"""

import re
import sys

from harness import ProgramTestCase, main, output_of

# GCC's and LLVM's, the C++ library of macOS and FreeBSD.
CXX_LIBRARIES = {"libstdc++.so.6", "libc++.so.1"}
# A symbol by which each sanitizer's run-time shows, imported (GCC) or linked in (Clang).
SANITIZER_SYMBOLS = {"AddressSanitizer": "__asan_init",
                     "UndefinedBehaviorSanitizer": "__ubsan_handle_"}


class Linkage(ProgramTestCase):
    GROUP = "linkage"
    LABELS = ("linkage",)

    def test_native_program_needs_what_its_linkage_implies(self):
        headers = output_of(self.options.readelf, "--program-headers", "--dynamic", "--wide",
                            self.command[-1])
        interpreter = re.findall(r"\[Requesting program interpreter: ([^\]]+)\]", headers)
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", headers)
        if self.options.linkage == "static":
            self.assertEqual({"interpreter": interpreter, "shared libraries": needed},
                             {"interpreter": [], "shared libraries": []})
        else:
            self.assertEqual(len(interpreter), 1, headers)
            self.assertTrue(CXX_LIBRARIES & set(needed), f"no C++ library among {needed}")

    def test_sanitizers_run_time_where_asked_for(self):
        symbols = output_of(self.options.readelf, "--syms", "--wide", self.command[-1])
        found = {sanitizer: re.search(rf"\s{symbol}\w*(@\S*)?$", symbols, re.MULTILINE)
                 is not None for sanitizer, symbol in SANITIZER_SYMBOLS.items()}
        self.assertEqual(found, dict.fromkeys(SANITIZER_SYMBOLS, self.options.sanitized == "yes"))


def add_options(parser):
    parser.add_argument("--readelf", required=True)
    parser.add_argument("--linkage", choices=("static", "shared"), required=True)
    parser.add_argument("--sanitized", choices=("yes", "no"), required=True)


if __name__ == "__main__":
    main(sys.modules[__name__], add_options)
