#!/usr/bin/env python3
"""Fails when a case was skipped that could have run: CTest counts a skip as a pass. Reads the
JUnit report of the last ctest run in a build tree (junit.xml, which the test presets write) and
the labels of its tests, and names each skipped case that carries none of the labels given.

    check_skips.py BUILD_TREE [--may-skip LABEL]...
"""

import argparse
import json
import pathlib
import subprocess
import sys
import xml.etree.ElementTree as ElementTree


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_tree", type=pathlib.Path)
    parser.add_argument("--may-skip", action="append", default=[], metavar="LABEL")
    options = parser.parse_args()

    report = ElementTree.parse(options.build_tree / "junit.xml")
    skipped = [case.get("name") for case in report.iter("testcase")
               if case.find("skipped") is not None]
    listing = subprocess.run(["ctest", "--test-dir", options.build_tree, "--show-only=json-v1"],
                             capture_output=True, text=True, check=True)
    labels = {test["name"]: {label for item in test.get("properties", [])
                             if item["name"] == "LABELS" for label in item["value"]}
              for test in json.loads(listing.stdout)["tests"]}
    unexpected = [name for name in skipped if not labels[name] & set(options.may_skip)]
    for name in unexpected:
        print(f"skipped, though it can run here: {name}")
    if unexpected:
        sys.exit(1)
    print(f"{options.build_tree}: {len(skipped)} cases skipped, each of them labelled "
          f"{' or '.join(options.may_skip)}" if skipped else f"{options.build_tree}: none skipped")


if __name__ == "__main__":
    main()
