#!/usr/bin/python3
"""Differential test of the argument reader against the exact model.

Generates the cases (the hand-written tables, the families along the reader's
limits and seeded random texts), runs the reader driver over them and compares
every result bit for bit, the sign of zero included, and every delay. The
tables' hand-written results are first held against the model itself.

    python3 differential.py --driver build/native/tests/reader/model/reader_driver
    python3 differential.py --driver .../reader_driver.exe --emulator tests/support/wine.sh --random 20000
    python3 differential.py --driver .../reader_driver --random 3000000
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

import cases  # noqa: E402
import checks  # noqa: E402
import reader_model as model  # noqa: E402

DEFAULT_SEED = 20260101
DEFAULT_RANDOM = 100000
# Cases per run of the driver: a long run goes in pieces so that neither the
# case file nor the expected results grow without bound.
DEFAULT_BATCH = 500000
# Mismatches printed in full; all of them are counted.
DEFAULT_SHOWN = 40
# How much of a long text a message shows.
SHOWN_BYTES = 160


def escape(text):
    shown = text[:SHOWN_BYTES]
    out = []
    for byte in shown:
        if 0x20 <= byte < 0x7F and byte not in (0x5C, 0x22):
            out.append(chr(byte))
        else:
            out.append({0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r", 0x5C: "\\\\", 0x22: '\\"'}.get(byte, "\\x%02x" % byte))
    suffix = "" if len(text) <= SHOWN_BYTES else "... (%d bytes)" % len(text)
    return '"' + "".join(out) + '"' + suffix


def value_line(value):
    return model.raw_text(value) + " " + model.hex_float(value)


def expected_line(kind, text):
    """What the driver must print for the case."""
    if kind == "N":
        value = model.read_number(text)
        return "%s %d" % (value_line(value), model.delay(value))
    if kind == "R":
        return value_line(model.exact_integer(model.read_radix(text)))
    line = text.split(b"\0")[0]
    offset = model.find_command_tail(line)
    tail = line[offset:]
    value = model.read_number(tail)
    return "%d %s %s %d" % (offset, tail.hex() or "-", value_line(value), model.delay(value))


def nearest(fraction):
    negative = fraction < 0
    magnitude = abs(fraction)
    return model.round_to_extended(negative, magnitude.numerator, magnitude.denominator, 0)


def check_number(text, wanted):
    """Holds the model's reading of a table text against its written result;
    gives a complaint or None."""
    got = model.read_number(text)
    if wanted == cases.POSITIVE_ZERO:
        ok = got == model.ZERO
    elif wanted == cases.NEGATIVE_ZERO:
        ok = got == model.NEGATIVE_ZERO
    elif wanted == "a denormal":
        sign, biased, bits = model.encode(got)
        ok = sign == 0 and biased == 0 and bits != 0
    elif wanted == "close to 9.9e4931":
        fraction = model.exact_fraction(got)
        target = Fraction(99) * 10 ** 4930
        ok = fraction is not None and abs(Fraction(*fraction) - target) < target / 2 ** 62
    else:
        ok = model.encode(got) == model.encode(nearest(wanted))
        wanted = model.hex_float(nearest(wanted))
    if ok:
        return None
    return "%s: wanted %s, model gives %s" % (escape(text), wanted, model.hex_float(got))


# The model's rounding at the edges of the extended real: exact value as
# (numerator, denominator, power of two) -> (sign, biased exponent, significand).
SMALLEST_DENORMAL = -16445
LARGEST_QUANTUM = 16383 - 63
ROUNDING_TABLE = [
    ((1, 1, SMALLEST_DENORMAL), (0, 0, 1)),
    ((1, 2, SMALLEST_DENORMAL), (0, 0, 0)),                        # half the smallest: to even 0
    ((3, 4, SMALLEST_DENORMAL), (0, 0, 1)),
    ((3, 2, SMALLEST_DENORMAL), (0, 0, 2)),                        # a tie, to even 2
    ((2 ** 64 - 1, 2, SMALLEST_DENORMAL), (0, 1, 2 ** 63)),        # 2^63 - 1/2: up across the boundary
    ((2 ** 64 - 3, 2, SMALLEST_DENORMAL), (0, 0, 2 ** 63 - 2)),    # 2^63 - 3/2: to even, stays denormal
    ((2 ** 63, 1, SMALLEST_DENORMAL), (0, 1, 2 ** 63)),            # the smallest normal
    ((2 ** 65 - 1, 2, LARGEST_QUANTUM), (0, 0x7FFF, 2 ** 63)),     # 2^64 - 1/2 of the top quantum: infinity
    ((2 ** 66 - 3, 4, LARGEST_QUANTUM), (0, 0x7FFE, 2 ** 64 - 1)), # just below: the largest value
    ((1, 3, 0), (0, 16381, 0xAAAAAAAAAAAAAAAB)),
    ((2 ** 64 + 1, 1, 0), (0, 16383 + 64, 2 ** 63)),               # a tie, to even
    ((2 ** 64 + 3, 1, 0), (0, 16383 + 64, 2 ** 63 + 2)),           # a tie, to even
]


def model_complaints():
    """The model against the tables' hand-written results."""
    complaints = []
    for (numerator, denominator, shift), wanted in ROUNDING_TABLE:
        got = model.encode(model.round_to_extended(False, numerator, denominator, shift))
        if got != wanted:
            complaints.append("rounding %d/%d x 2^%d: wanted %s, model gives %s"
                              % (numerator, denominator, shift, wanted, got))
    for text, wanted in cases.NUMBER_TABLE:
        complaint = check_number(text, wanted)
        if complaint:
            complaints.append("number " + complaint)
    for text, wanted in cases.DELAY_TABLE:
        got = model.delay(model.read_number(text))
        if got != wanted:
            complaints.append("delay %s: wanted %d, model gives %d" % (escape(text), wanted, got))
    for line, tail, number in cases.COMMAND_TABLE:
        got_tail = model.command_tail(line)
        got_number = model.read_number(got_tail)
        if got_tail != tail or model.encode(got_number) != model.encode(model.exact_integer(number)):
            complaints.append("command line %s: wanted %s and %d, model gives %s and %s"
                              % (escape(line), escape(tail), number, escape(got_tail), model.hex_float(got_number)))
    for text, wanted in cases.RADIX_TABLE:
        got = model.read_radix(text)
        if got != wanted:
            complaints.append("radix %s: wanted %d, model gives %d" % (escape(text), wanted, got))
    return complaints


def all_cases(seed, random_count):
    rng = random.Random(seed)
    yield from cases.structured_cases(rng)
    for _ in range(random_count):
        yield cases.random_case(rng)


def batches(generator, size):
    batch = []
    for case in generator:
        batch.append(case)
        if len(batch) >= size:
            yield batch
            batch = []
    if batch:
        yield batch


def run_driver(command, batch, workdir):
    """Runs the driver once over the batch; gives its output lines, or None
    when it failed (its error output printed)."""
    path = os.path.join(workdir, "cases.txt")
    with open(path, "w", encoding="ascii", newline="\n") as out:
        for kind, text in batch:
            out.write("%s %s\n" % (kind, text.hex() or "-"))
    # The case file is named relative to the working folder, which a Windows
    # program under an emulator reaches as well as a native one.
    result = subprocess.run(command + ["cases.txt"], cwd=workdir, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        print(result.stderr.decode(errors="replace"))
        print("reader driver failed with exit status %d" % result.returncode)
        return None
    return [line.rstrip("\r") for line in result.stdout.decode("ascii", errors="replace").split("\n")[:len(batch)]]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", required=True, help="the reader driver program")
    parser.add_argument("--emulator", default="",
                        help="program that runs the driver (e.g. Wine's wrapper); a ;-separated list")
    parser.add_argument("--random", type=int, default=DEFAULT_RANDOM, help="number of random texts")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--batch", type=int, default=DEFAULT_BATCH, help="cases per driver run")
    parser.add_argument("--show", type=int, default=DEFAULT_SHOWN, help="mismatches printed in full")
    options = parser.parse_args()

    started = time.time()
    # The driver runs in a temporary folder: paths given relative to here are
    # made absolute first.
    emulator = [os.path.abspath(part) if os.path.exists(part) else part
                for part in options.emulator.split(";") if part]
    command = emulator + [os.path.abspath(options.driver)]

    complaints = model_complaints()
    for complaint in complaints:
        print("model disagrees with its table: " + complaint)

    passed = mismatches = 0
    with tempfile.TemporaryDirectory(prefix="reader-cases-") as workdir:
        for batch in batches(all_cases(options.seed, options.random), options.batch):
            got_lines = run_driver(command, batch, workdir)
            if got_lines is None:
                return checks.cannot_run("the reader driver could not run over the cases")
            if len(got_lines) < len(batch):
                got_lines += ["(no output)"] * (len(batch) - len(got_lines))
            for (kind, text), got in zip(batch, got_lines):
                wanted = expected_line(kind, text)
                if got == wanted:
                    passed += 1
                    continue
                mismatches += 1
                if mismatches <= options.show:
                    what = {"N": "number", "R": "radix", "C": "command line"}[kind]
                    print("MISMATCH %s %s\n  wanted %s\n  got    %s" % (what, escape(text), wanted, got))
    if mismatches > options.show:
        print("(%d more mismatches not shown)" % (mismatches - options.show))
    print("seed %d, %d random texts, %.1f s" % (options.seed, options.random, time.time() - started))
    return checks.finish(passed, mismatches + len(complaints))


if __name__ == "__main__":
    sys.exit(main())
