#!/usr/bin/python3
"""docs/release.md against the release checks themselves: its table of exit
statuses against build-support/release/release_status.py, every option of
verify_release.py --help, and the Makefile's usage line of
`make verify-release` and `make attest`.

    check_status_table.py SOURCE_DIR

Ends with "N passed, N failed"; exit status 1 when a check failed.
"""
import os
import re
import subprocess
import sys

import checks

# A row of the table: | 6 | `TAMPERED` | what it means |
ROW = re.compile(r"^\| *(\d+) *\| *`([A-Z_]+)` *\|")
HEADING = "### Exit statuses"


def main(argv):
    if len(argv) != 2:
        return checks.cannot_run("usage: check_status_table.py SOURCE_DIR")
    source = os.path.abspath(argv[1])
    release = os.path.join(source, "build-support", "release")
    sys.path.insert(0, release)
    import release_status
    report = checks.Tally()
    with open(os.path.join(source, "docs", "release.md")) as text:
        docs = text.read()
    if not report.expect(HEADING in docs, "docs/release.md's table of exit statuses", HEADING,
                         HEADING if HEADING in docs else "no such heading"):
        return report.end()
    table = docs[docs.index(HEADING):].split("\n\n")
    rows = [ROW.match(line).groups() for part in table[:3] for line in part.split("\n") if ROW.match(line)]
    documented = [(int(value), name) for value, name in rows]
    defined = sorted(release_status.NAMES.items())
    report.equal("the statuses docs/release.md gives, against release_status.py", defined, documented)

    done = subprocess.run([sys.executable, os.path.join(release, "verify_release.py"), "--help"],
                          capture_output=True, text=True)
    options = sorted(set(re.findall(r"(?<![\w-])--[a-z][a-z-]+", done.stdout)) - {"--help"})
    report.expect(done.returncode == 0 and options, "verify_release.py --help", "status 0 and its options",
                  "status %d: %s" % (done.returncode, done.stdout + done.stderr))
    report.no_problems("verify_release.py's options in docs/release.md",
                       ["%s is not in docs/release.md" % option for option in options if "`" + option not in docs])

    with open(os.path.join(source, "Makefile")) as text:
        usage = re.search(r'echo "usage: make \$@ ([^"]*)"', text.read())
    report.expect(usage is not None, "the Makefile's usage line of verify-release", "there",
                  usage.group(0) if usage else "absent")
    if usage:
        for target in ("verify-release", "attest"):
            line = "make %s %s" % (target, usage.group(1))
            report.expect(line in docs, "the usage of make %s in docs/release.md" % target, line,
                          line if line in docs else "absent")
    return report.end()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
