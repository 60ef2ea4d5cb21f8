#!/usr/bin/env python3
"""Prints what each program costs: user-space instructions of one run (callgrind, which repeat
on a noisy machine), peak resident memory of one run (GNU time), and, where hyperfine is
installed, the mean wall time over RUNS runs. Ratios are to the first program, the floor. With
--at-most NAME=RATIO it fails when that program takes more than RATIO times the floor's
instructions; nothing else is asserted.

    bench.py [--at-most NAME=RATIO]... [--wall-runs RUNS] NAME=PROGRAM...
"""

import argparse
import json
import re
import shutil
import subprocess
import sys
import tempfile


def instructions(program):
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                             program], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, check=True)
    return int(re.search(r"Collected : (\d+)", result.stderr)[1])


def peak_rss_kib(program):
    # From GNU time rather than from this process: a child forked from Python starts out as big
    # as Python, and its high-water mark keeps that across exec.
    result = subprocess.run(["/usr/bin/time", "-f", "%M", program], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return int(result.stderr.split()[-1])


def wall_seconds(programs, runs):
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        subprocess.run(["hyperfine", "--shell=none", "--warmup", str(max(1, runs // 10)),
                        "--runs", str(runs),
                        "--style", "none", "--export-json", export.name, *programs],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return [result["mean"] for result in json.load(export)["results"]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--at-most", action="append", default=[], metavar="NAME=RATIO")
    parser.add_argument("--wall-runs", type=int, default=500, metavar="RUNS")
    parser.add_argument("programs", nargs="+", metavar="NAME=PROGRAM")
    options = parser.parse_args()
    names, programs = zip(*(argument.split("=", 1) for argument in options.programs))
    counts = [instructions(program) for program in programs]
    memory = [peak_rss_kib(program) for program in programs]
    walls = wall_seconds(programs, options.wall_runs) if shutil.which("hyperfine") else None

    header = f"{'program':<12} {'instructions':>12} {'x floor':>8} {'peak RSS':>10}"
    print(header + (f" {'wall x floor':>13}" if walls else ""))
    for i, name in enumerate(names):
        row = f"{name:<12} {counts[i]:>12,} {counts[i] / counts[0]:>7.2f}x {memory[i]:>6,} KiB"
        if walls:
            row += f" {walls[i] / walls[0]:>12.2f}x"
        print(row)
    if not walls:
        print("(install hyperfine for wall times)")

    # Instruction counts repeat from run to run, so a limit on them is no timed test.
    over = []
    for limit in options.at_most:
        name, ratio = limit.split("=", 1)
        found = counts[names.index(name)] / counts[0]
        if found > float(ratio):
            over.append(f"{name} takes {found:.2f} times the floor's instructions, more than "
                        f"{ratio}")
    if over:
        sys.exit("\n".join(over))


if __name__ == "__main__":
    main()
