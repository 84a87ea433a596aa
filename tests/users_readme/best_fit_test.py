#!/usr/bin/python3
"""The users' README on characters outside the code page, run as Windows
hands them over.

    python3 best_fit_test.py --readme README.TXT --exe DESKPULSE.EXE
                             --standin-dir DIR --launcher LAUNCHER.EXE

Each row of the table under "Characters outside the code page" is started
through the launcher's --wide mode: CreateProcessW with the command line
"deskpulse.exe TEXT" in Unicode, TEXT made of the row's characters (U+XXXX,
or an ASCII character as it stands), with Wine's ANSI code page 1252 (a
Unix locale of en_US). The stand-in desk.cpl records the command line the
program got (GetCommandLineA), which must be "deskpulse.exe " and the row's
"The program gets" column, and Wine's relay trace of Sleep gives the delay
the program asked for, which must be the row's wait. The README's remark on
code page 932 runs too: the fullwidth row with a Unix locale of ja_JP.

cmd.exe cannot carry these characters (it reads .cmd files in the OEM code
page), so readme_cmd_test.py leaves this table to this driver. Ends with
"N passed, N failed"; exit status 1 when a case failed.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import harness
import record
import users_readme
import wine_trace
from harness import SLEEP, WINE_START_S, windows_path

PROGRAM = "deskpulse.exe"
# The Unix locales that give Wine the ANSI code pages the README names.
CODE_PAGE_LOCALES = {1252: "en_US.UTF-8", 932: "ja_JP.UTF-8"}
# The README's remark on code page 932, and what the program gets then: the
# fullwidth digits 5, 0, 0 are the double-byte characters 82 54, 82 4F, 82 4F
# of that page (by hand from its table), not digits, so the text counts as 0.
CP932_QUOTE = "with code page 932, Japanese, the fullwidth digits are characters of the page itself"
CP932_GETS = b"\x82\x54\x82\x4f\x82\x4f"
CP932_WAIT = 1


class Case:
    def __init__(self, name, text, code_page, gets, wait):
        self.name, self.text, self.code_page, self.gets, self.wait = name, text, code_page, gets, wait

    def describe(self):
        return ["command line %r in UTF-16, ANSI code page %d" % (PROGRAM + " " + self.text, self.code_page)]


def run_and_check(result, case, options, base_env, workdir, index):
    folder = os.path.join(workdir, "%02d" % index)
    os.makedirs(folder)
    log, out = os.path.join(folder, "record.txt"), os.path.join(folder, "out.txt")
    locale = CODE_PAGE_LOCALES[case.code_page]
    env = dict(base_env, WINEPATH=os.path.abspath(options.standin_dir), DESKPULSE_STANDIN_LOG=windows_path(log),
               WINEDEBUG="+pid,+relay", LANG=locale, LC_ALL=locale)
    line = (PROGRAM + " " + case.text).encode("utf-8")
    command = harness.launcher_command(options.launcher, options.exe, line, WINE_START_S, wide=True)
    status, wall, killed = harness.run(command, env, out, WINE_START_S)
    result.output = harness.read_output(out)
    result.text = record.read(log)
    result.expect(not killed, "run time", "the run to end within %.0f s" % WINE_START_S, "it was killed")
    harness.check_launcher_exit(result, status, 0)
    events, _ = record.parse(result.text)
    load = record.first(events, "load")
    if not result.expect(load is not None, "the stand-in's load line", "one", "none"):
        return
    # The record escapes each byte that is not printable ASCII as \xHH.
    got = record.unescape(load.fields.get("cmdline", "")).encode("latin-1")
    wanted = PROGRAM.encode() + b" " + case.gets
    result.expect(got == wanted, "the command line the program got (ANSI)", wanted, got)
    pid, tid = load.number("pid"), load.tid
    sleeps = [call for call in wine_trace.relay_calls(result.output.splitlines(), SLEEP)
              if call.pid == pid and call.tid == tid]
    delay = sleeps[0].args[0] if sleeps and sleeps[0].args else None
    result.expect(delay == case.wait, "the delay the program asked for (its first Sleep)", "%d ms" % case.wait,
                 "%s ms" % delay)
    result.summary = "got %r, Sleep(%s)" % (got, delay)
    # The relay trace is large: the report shows the launcher's line only.
    result.output = "\n".join(text for text in result.output.splitlines() if "exit code" in text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readme", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--standin-dir", required=True)
    parser.add_argument("--launcher", required=True)
    options = parser.parse_args()
    missing = harness.missing_tools()
    if missing:
        return harness.cannot_run(missing)
    with open(options.readme, encoding="utf-8") as f:
        readme_text = f.read()
    rows, errors = users_readme.best_fit_table(users_readme.read_sections(readme_text))
    if errors:
        print("\n".join("FAIL  README: " + error for error in errors))
        return harness.cannot_run("the README's table of characters cannot be read")
    cases = [Case("code page 1252: %s" % row.passed_as, row.text, 1252, row.gets, row.wait) for row in rows]
    fullwidth = next((row.text for row in rows if row.passed_as.startswith("fullwidth digits")), None)
    if users_readme.flat(CP932_QUOTE) not in users_readme.flat(readme_text) or fullwidth is None:
        return harness.cannot_run("FAIL  README: no longer says %r of the fullwidth digits row" % CP932_QUOTE)
    cases.append(Case("code page 932: fullwidth digits", fullwidth, 932, CP932_GETS, CP932_WAIT))

    env = harness.wine_environment()
    workdir = tempfile.mkdtemp(prefix="deskpulse-best-fit-")
    began = time.monotonic()
    try:
        problem = harness.relay_only(SLEEP, env, os.path.join(workdir, "reg.txt"))
        if problem:
            return harness.cannot_run("FAIL  " + problem)
        results = [harness.checked(case, run_and_check, case, options, env, workdir, index)
                   for index, case in enumerate(cases)]
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    for result in results:
        harness.report(result, lambda case: case.describe())
    return harness.end_cases(results, began)


if __name__ == "__main__":
    sys.exit(main())
