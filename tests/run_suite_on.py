#!/usr/bin/env python3
"""Runs one test script of a build tree against other copies of what that tree built, such as
the files unpacked from a package: with the arguments CTest gives it there, all its cases in one
run, each built file named in --replace swapped for its copy, and the launcher, if given, put at
the head of the command that runs the program.

    run_suite_on.py BUILD_TREE SCRIPT [--launcher=COMMAND] [--replace BUILT=COPY]...
"""

import argparse
import json
import os
import shlex
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_tree")
    parser.add_argument("script", help="the script's file name, such as output_test.py")
    parser.add_argument("--launcher", default="", help="a command that runs the program")
    parser.add_argument("--replace", action="append", default=[], metavar="BUILT=COPY")
    options = parser.parse_args()

    listing = subprocess.run(["ctest", "--test-dir", options.build_tree, "--show-only=json-v1"],
                             capture_output=True, text=True, check=True)
    commands = [test["command"] for test in json.loads(listing.stdout)["tests"]
                if len(test.get("command", [])) > 2
                and os.path.basename(test["command"][1]) == options.script]
    if not commands:
        sys.exit(f"{options.build_tree} has no test run by {options.script}")
    interpreter, script, _case, *arguments = commands[0]

    replacements = dict(replace.split("=", 1) for replace in options.replace)
    unknown = sorted(set(replacements) - set(arguments))
    if unknown:
        sys.exit(f"{options.script} is given none of {unknown} in {options.build_tree}")
    arguments = [replacements.get(argument, argument) for argument in arguments]
    split = arguments.index("--") + 1
    arguments[split:split] = shlex.split(options.launcher)

    print(f"{options.script} on", " ".join(replacements.values()), flush=True)
    sys.exit(subprocess.run([interpreter, script, *arguments]).returncode)


if __name__ == "__main__":
    main()
