#!/usr/bin/python3
"""Holds the reader's powers-of-ten table, as compiled, against exact powers.

    check_power_table.py --table POWER_TABLE [--emulator WRAPPER]

POWER_TABLE is the program that prints the table (power_table.cpp). Each
small entry i must be 10^i exactly; each large entry i must be the extended
real nearest to 10^(8 x 2^i), ties to even, worked out here from the exact
integer by the exact model. A wrong digit in any literal shows as a failure
that names the power, with the bits wanted and got.
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import checks  # noqa: E402
import reader_model  # noqa: E402

SMALL_COUNT = 8
LARGE_COUNT = 10


def table_lines(program, emulator):
    command = ([emulator] if emulator else []) + [program]
    # Wine's output goes to a file, never to a pipe that its services inherit.
    with tempfile.TemporaryFile() as output:
        subprocess.run(command, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.DEVNULL, check=True)
        output.seek(0)
        return output.read().decode("ascii").splitlines()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--table", required=True)
    parser.add_argument("--emulator")
    args = parser.parse_args()

    got_small, got_large = {}, {}
    for line in table_lines(args.table, args.emulator):
        kind, index, value = line.split()
        (got_small if kind == "small" else got_large)[int(index)] = value

    failures = 0
    for i in range(SMALL_COUNT):
        wanted = str(10 ** i)
        got = got_small.get(i)
        if got != wanted:
            failures += 1
            print(f"FAIL 10^{i}: wanted {wanted}, got {got}")
    for i in range(LARGE_COUNT):
        power = 8 << i
        nearest = reader_model.round_to_extended(False, 10 ** power, 1, 0)
        wanted = reader_model.raw_text(nearest)
        got = got_large.get(i)
        if got != wanted:
            failures += 1
            print(f"FAIL 10^{power}: wanted {wanted} ({reader_model.hex_float(nearest)}), got {got}")
    checked = SMALL_COUNT + LARGE_COUNT
    return checks.finish(checked - failures, failures)


if __name__ == "__main__":
    sys.exit(main())
