#!/usr/bin/env python3
"""Checks the flags a build for MSVC's command line gives quendrill, where MSVC itself cannot
run: configures the clang-cl preset (clang-cl speaks that command line) and reads what CMake
reports of the quendrill target through its File API.

    check_msvc_flags.py    (from the root of the source tree, with clang-cl on PATH)
"""

import json
import pathlib
import re
import shlex
import subprocess
import sys

BUILD = pathlib.Path("build/clang-cl")

# MSVC's warnings and standard conformance, and the static run-time: one file to copy.
COMPILE_REQUIRED = {"/W4", "/permissive-", "-MT"}
# No time stamp in the exe, and no manifest of the linker's beside the one in the resources.
LINK_REQUIRED = {"/Brepro", "/MANIFEST:NO"}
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
    query = BUILD / ".cmake/api/v1/query/codemodel-v2"
    query.parent.mkdir(parents=True, exist_ok=True)
    query.touch()
    subprocess.run(["cmake", "--preset", "clang-cl"], check=True, stdout=subprocess.DEVNULL)
    target = quendrill_target()
    problems = []

    groups = {group["language"]: group for group in target["compileGroups"]}
    compile_flags = flags(groups["CXX"]["compileCommandFragments"])
    problems += [f"C++ is compiled without {flag}"
                 for flag in sorted(COMPILE_REQUIRED - set(compile_flags))]
    problems += [f"C++ is compiled with {flag}" for flag in compile_flags if FOREIGN.match(flag)]

    resources = [target["sources"][index]["path"]
                 for index in groups.get("RC", {}).get("sourceIndexes", [])]
    if not any(path.endswith(".rc") for path in resources):
        problems.append("quendrill.exe is linked without its resources")

    link_flags = flags(target["link"]["commandFragments"])
    problems += [f"quendrill.exe is linked without {flag}"
                 for flag in sorted(LINK_REQUIRED - set(link_flags))]
    problems += [f"quendrill.exe is linked with {flag}"
                 for flag in link_flags if FOREIGN.match(flag)]

    for problem in problems:
        print(problem)
    if problems:
        sys.exit(1)
    print("MSVC's command line: compiled with " + " ".join(sorted(COMPILE_REQUIRED)) +
          ", linked with " + " ".join(sorted(LINK_REQUIRED)) +
          " and the resources; no GCC or Clang flags")


if __name__ == "__main__":
    main()
