#!/usr/bin/python3
"""Reads the benchmark's JSON results and prints, for each text, how many
times longer strtold took than ReadNumber, and for the long text the cost per
byte of ReadNumber, strtold and the plain digit scan.

Usage: ratios.py RESULTS.json

It says so when ReadNumber is the slower one on a text, but the exit code
stays 0: a timing is a finding to act on, not a broken build.
"""
import json
import sys

# Benchmarks are named READER/TEXT; these readers are compared per text.
OURS = "ReadNumber"
THEIRS = "strtold"
FLOOR = "DigitScan"


def load_times(path):
    """Maps (reader, text) to (ns per call, bytes per call). With repetitions
    the median is taken; a single run stands for itself."""
    with open(path) as results:
        data = json.load(results)
    times = {}
    for run in data["benchmarks"]:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        reader, text = run["run_name"].split("/", 1)
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
        ns = run["real_time"] * scale
        length = run["bytes"]
        if run.get("run_type") == "aggregate" or (reader, text) not in times:
            times[(reader, text)] = (ns, length)
    return times


def main():
    times = load_times(sys.argv[1])
    texts = [text for reader, text in times if reader == OURS]
    slower = []
    for text in texts:
        ours, length = times[(OURS, text)]
        theirs, _ = times[(THEIRS, text)]
        ratio = theirs / ours
        print(f"{text:>8} ({length:5.0f} bytes): strtold {theirs:12.1f} ns, "
              f"ReadNumber {ours:12.1f} ns, strtold/ReadNumber = {ratio:6.2f}")
        if ratio < 1.0:
            slower.append(text)
        if (FLOOR, text) in times:
            floor, _ = times[(FLOOR, text)]
            print(f"{'':>21}per byte: ReadNumber {ours / length:.3f} ns, "
                  f"strtold {theirs / length:.3f} ns, digit scan {floor / length:.3f} ns "
                  f"(ReadNumber/scan = {ours / floor:.2f})")
    if slower:
        print("ReadNumber is slower than strtold on: " + ", ".join(slower))
    return 0


if __name__ == "__main__":
    sys.exit(main())
