#!/usr/bin/python3
"""The delay table of the users' README, checked without cmd.exe.

    python3 readme_examples.py --readme README.TXT --examples README_EXAMPLES.EXE
                               [--emulator WINE.SH]

The tables are read by the one reader of the README (users_readme.py). Each
row's argument goes to readme_examples.exe, the program's own command-line
search, number reader and delay conversion on the target, which must give
the number and the wait the row promises. Each row's form for cmd.exe,
typed at a prompt after "deskpulse.exe ", must hand the program exactly that
argument, by cmd.exe's rules as modelled here (at_prompt); the runs through
the real cmd.exe (readme_cmd_test.py) show the same forms for real.

The README's radix table must name the radix letters of the reader's model
(reader_model.py), each once and with its radix, and each example must read
as the model reads it.

Python 3 standard library only. Ends with the tally; exit status 1 when a
check failed.
"""
import argparse
import os
import re
import shutil
import sys
import tempfile

import checks
import harness
import reader_model
import users_readme

PROGRAM = "deskpulse.exe"
# s for the target program to read every row, Wine's start included.
EXAMPLES_WITHIN = 60.0
# The radix table's words for each radix.
RADIX_WORDS = {"hexadecimal": 16, "octal": 8, "binary": 2}


def at_prompt(typed):
    """What a cmd.exe prompt hands the program for typed after its name, and
    whether the whole rest of the line goes to it: outside double quotes a
    caret drops itself and keeps the next character, and an "&", "|", "<" or
    ">" ends the program's command (so does a caret at the very end, which
    asks for another line); inside double quotes every character stands, the
    quotes too."""
    handed, quoted, at = "", False, 0
    while at < len(typed):
        c = typed[at]
        if c == '"':
            quoted = not quoted
        elif not quoted and c == "^":
            at += 1
            if at == len(typed):
                return handed, False
            c = typed[at]
        elif not quoted and c in "&|<>":
            return handed, False
        handed += c
        at += 1
    return handed, True


def check_typed(tally, row):
    """The typed column against the argument: typed as shown, or as the
    argument stands when the column is empty, a prompt must hand the program
    exactly the argument; a typed form that is the argument itself belongs
    in no column."""
    what = 'line %d: "%s %s" typed at a cmd.exe prompt' % (row.number, PROGRAM, row.typed_form)
    tally.equal(what + " hands the program (the whole rest of the line)", (row.argument, True),
                at_prompt(row.typed_form))
    if row.typed:
        tally.equal("line %d: the typed form %r" % (row.number, row.typed), "a form that differs from the argument",
                    "a form that differs from the argument" if row.typed != row.argument else "the argument itself")


def check_on_target(tally, rows, options):
    """The rows through readme_examples.exe: exit status 0, every row read."""
    folder = tempfile.mkdtemp(prefix="deskpulse-examples-")
    try:
        rows_file, out = os.path.join(folder, "rows.txt"), os.path.join(folder, "out.txt")
        with open(rows_file, "w", encoding="latin-1", newline="\n") as f:
            f.write(users_readme.rows_text(rows))
        command = ([options.emulator] if options.emulator else []) + [options.examples, rows_file]
        status, _, killed = harness.run(command, dict(os.environ), out, EXAMPLES_WITHIN)
        output = harness.read_output(out)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    sys.stdout.write(output)
    counted = re.search(r"^(\d+) example rows checked$", output, re.M)
    tally.equal("readme_examples.exe over the rows (its own lines above say which row failed)",
                (0, len(rows)), ("killed" if killed else status, int(counted.group(1)) if counted else None))


def check_radix_table(tally, rows):
    """The radix table against the model: its letters, both cases, are the
    model's radix letters, each named once, with the model's radix; each
    example is of its row's form and reads as the model reads it."""
    named = [letter for row in rows for letter in row.letters]
    model_letters = sorted(chr(byte) for byte in reader_model.RADIX_LETTERS)
    tally.equal("the radix letters the README's radix table names", model_letters, sorted(named))
    for row in rows:
        what = "line %d: %s" % (row.number, row.letters or "no letter")
        wanted = sorted({reader_model.RADIX_LETTERS.get(ord(letter), (None,))[0] for letter in row.letters} or {8})
        tally.equal(what + ", its radix (%s)" % row.radix, wanted, [RADIX_WORDS.get(row.radix)])
        form = row.example[1:2]
        tally.equal(what + ", its example %s" % row.example, "of the row's form",
                    "of the row's form" if (form in row.letters if row.letters else form.isdigit()) else "another")
        tally.equal(what + ", its example %s: the number the model reads, and the README's" % row.example,
                    reader_model.read_radix(row.example.encode("ascii")), row.value)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readme", required=True, help="the users' README.txt of the build tree")
    parser.add_argument("--examples", required=True, help="readme_examples.exe")
    parser.add_argument("--emulator", help="what runs it (the tree's wine.sh)")
    options = parser.parse_args()
    with open(options.readme, encoding="utf-8") as f:
        sections = users_readme.read_sections(f.read())
    rows, errors = users_readme.delay_table(sections)
    tally = checks.Tally()
    radix_rows, radix_errors = users_readme.radix_table(sections)
    for error in radix_errors:
        tally.fail("the README's radix table", "rows that read as rows", error)
    check_radix_table(tally, radix_rows)
    for error in errors:
        tally.fail("the README's delay table", "rows that read as rows", error)
    for row in rows:
        check_typed(tally, row)
    if rows:
        check_on_target(tally, rows, options)
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
