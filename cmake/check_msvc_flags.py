#!/usr/bin/env python3
"""Checks the flags a build for MSVC's command line gives quendrill, from a Ninja build tree
configured with clang-cl, which speaks that command line, where MSVC itself cannot run:

    cmake -S . -B BUILD -G Ninja -DCMAKE_CXX_COMPILER=clang-cl -DCMAKE_SYSTEM_NAME=Windows \\
          -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY -DBUILD_TESTING=OFF \\
          -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_BUILD_TYPE=Release
    check_msvc_flags.py BUILD
"""

import json
import pathlib
import re
import shlex
import sys

# MSVC's warnings and standard conformance, and the static run-time: one file to copy.
REQUIRED = {"/W4", "/permissive-", "-MT"}
# GCC's and Clang's dialect, which MSVC ignores or reads as something else (-Wall is /Wall).
FOREIGN = re.compile(r"^(-Wall|-Wextra|-Wpedantic|-static|-ffile-prefix-map=.*|-MD|/MD)$")


def main():
    build = pathlib.Path(sys.argv[1])
    problems = []

    commands = json.loads((build / "compile_commands.json").read_text())
    main_cpp = [entry for entry in commands if entry["file"].endswith("main.cpp")]
    if len(main_cpp) != 1:
        sys.exit(f"{build}: no single compile command for main.cpp")
    flags = shlex.split(main_cpp[0]["command"])
    problems += [f"main.cpp is compiled without {flag}" for flag in sorted(REQUIRED - set(flags))]
    problems += [f"main.cpp is compiled with {flag}" for flag in flags if FOREIGN.match(flag)]

    ninja = (build / "build.ninja").read_text()
    link = re.search(r"^build quendrill\.exe: .*\n((?:  .*\n)*)", ninja, re.MULTILINE)
    if not link:
        sys.exit(f"{build}: build.ninja does not link quendrill.exe")
    if ".res" not in link[0]:
        problems.append("quendrill.exe is linked without its version resource")
    for line in link[1].splitlines():
        name, _, value = line.strip().partition(" = ")
        if name in ("FLAGS", "LINK_FLAGS", "LINK_LIBRARIES"):
            problems += [f"quendrill.exe is linked with {flag}" for flag in value.split()
                         if FOREIGN.match(flag) or flag.startswith("-Wl,")]

    for problem in problems:
        print(problem)
    if problems:
        sys.exit(1)
    print("MSVC's command line: " + " ".join(sorted(REQUIRED)) + "; no GCC or Clang flags")


if __name__ == "__main__":
    main()
