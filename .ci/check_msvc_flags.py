#!/usr/bin/env python3
"""Checks the flags a build for MSVC's command line gives quendrill, where MSVC itself cannot
run: configures the clang-cl preset (clang-cl speaks that command line) and reads what CMake
reports of the quendrill target through its File API.

    check_msvc_flags.py    (with clang-cl on PATH; it configures build/clang-cl in the source tree)
"""

import argparse
import json
import pathlib
import re
import shlex
import subprocess
import sys

SOURCE = pathlib.Path(__file__).resolve().parent.parent
BUILD = SOURCE / "build/clang-cl"

# The flags that MSVC's branch of the build asks for, in cmake/QuendrillBuildFlags.cmake and
# cmake/QuendrillWindowsResources.cmake, where the reason for each stands beside it: -MT is the
# static run-time of MSVC_RUNTIME_LIBRARY, and /machine:X86 the clang-cl preset's 32-bit target.
COMPILE_REQUIRED = ["/W4", "/permissive-", "-MT"]
LINK_REQUIRED = ["/machine:X86", "/Brepro", "/MANIFEST:NO", "/DYNAMICBASE", "/NXCOMPAT", "/TSAWARE",
                 "/SAFESEH", "/SUBSYSTEM:CONSOLE,6.01"]
# GCC's and Clang's dialect, which MSVC ignores or reads as something else (-Wall is /Wall).
FOREIGN = re.compile(r"^(-Wall|-Wextra|-Wpedantic|-static|-ffile-prefix-map=.*|-MD|/MD|-Wl,.*)$")


def reply(name):
    return json.loads((BUILD / ".cmake/api/v1/reply" / name).read_text())


def quendrill_target():
    replies = BUILD / ".cmake/api/v1/reply"
    index = reply(max(path.name for path in replies.glob("index-*.json")))
    codemodel = next(item for item in index["objects"] if item["kind"] == "codemodel")
    configuration = reply(codemodel["jsonFile"])["configurations"][0]
    entry = next(target for target in configuration["targets"] if target["name"] == "quendrill")
    return reply(entry["jsonFile"])


def flags(fragments):
    return [flag for fragment in fragments for flag in shlex.split(fragment["fragment"])]


def main():
    opening, usage = __doc__.split("\n\n")[:2]
    argparse.ArgumentParser(usage=usage.strip(), description=" ".join(opening.split())).parse_args()
    query = BUILD / ".cmake/api/v1/query/codemodel-v2"
    query.parent.mkdir(parents=True, exist_ok=True)
    query.touch()
    if subprocess.run(["cmake", "--preset", "clang-cl"], cwd=SOURCE,
                      stdout=subprocess.DEVNULL).returncode != 0:
        sys.exit("check_msvc_flags.py: the clang-cl preset does not configure (see above)")
    target = quendrill_target()
    problems = []

    groups = {group["language"]: group for group in target["compileGroups"]}
    compile_flags = flags(groups["CXX"]["compileCommandFragments"])
    problems += [f"C++ is compiled without {flag}"
                 for flag in COMPILE_REQUIRED if flag not in compile_flags]
    problems += [f"C++ is compiled with {flag}" for flag in compile_flags if FOREIGN.match(flag)]

    resources = [target["sources"][index]["path"]
                 for index in groups.get("RC", {}).get("sourceIndexes", [])]
    if not any(path.endswith(".rc") for path in resources):
        problems.append("quendrill.exe is linked without its resources")

    link_flags = flags(target["link"]["commandFragments"])
    problems += [f"quendrill.exe is linked without {flag}"
                 for flag in LINK_REQUIRED if flag not in link_flags]
    problems += [f"quendrill.exe is linked with {flag}"
                 for flag in link_flags if FOREIGN.match(flag)]

    for problem in problems:
        print(problem)
    if problems:
        sys.exit(1)
    print("MSVC's command line, compiled with", *COMPILE_REQUIRED, "and linked with",
          *LINK_REQUIRED, "and the resources; no GCC or Clang flags")


if __name__ == "__main__":
    main()
