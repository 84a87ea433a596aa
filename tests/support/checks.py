"""The one tally of every Python driver and check script, and the only way
out of them: finish prints "N passed, N failed" and gives the exit status;
cannot_run reports a script that cannot run at all as one failure.

The drivers that run cases (tests/wine, tests/users_readme) count their cases
through harness.end_cases; the scripts that count check by check (the
release checks, the harness's and tools' self-tests) through a Tally:
equal for a value that must equal what was wanted, expect for an outcome
the caller has judged, no_problems for a list of problems found, fail for
a failure found otherwise, and end at the close. A shell script counts
its own checks and ends with

    python3 tests/support/checks.py PASSED FAILED

which prints the same tally and exits with its status.
Python 3 standard library only."""
import sys


def finish(passed, failed):
    """Prints the tally, "N passed, N failed", and gives the exit status: 1
    when anything failed. Every driver and check script ends with it."""
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


def cannot_run(why):
    """Reports a script that cannot run at all (a tool missing, a build step
    that failed) as one failed check, and gives its exit status."""
    print(why)
    return finish(0, 1)


class Tally:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def equal(self, what, wanted, got):
        """Counts one check that wanted equals got; prints what was wanted and got when they differ."""
        if wanted == got:
            self.passed += 1
            return True
        self.fail(what, repr(wanted), repr(got))
        return False

    def expect(self, ok, what, wanted, got):
        """Counts one check whose outcome the caller has worked out, and
        prints it either way: "ok" with what came, or FAIL with what was
        wanted and what came, both as texts."""
        if ok:
            self.passed += 1
            print("ok   %s: %s" % (what, got))
            return True
        self.fail(what, wanted, got)
        return False

    def fail(self, what, wanted, got):
        """Counts a failure found otherwise; wanted and got as texts."""
        self.failed += 1
        print("FAIL %s: wanted %s, got %s" % (what, wanted, got))

    def no_problems(self, what, problems):
        """Counts the problems a check found, each a text that says what was
        wanted and what came: one passed check when there are none, else a
        failure for each, printed."""
        if not problems:
            self.passed += 1
            print("ok   %s" % what)
            return True
        for problem in problems:
            self.failed += 1
            print("FAIL %s: %s" % (what, problem))
        return False

    def end(self):
        """Prints the tally (finish) and gives the exit status: 1 when a check failed."""
        return finish(self.passed, self.failed)


def main(argv):
    """The tally of a shell script's checks: PASSED and FAILED, two counts.
    Anything else cannot be a verdict, and fails."""
    counts = argv[1:]
    if len(counts) != 2 or not all(count.isdigit() for count in counts):
        return cannot_run("usage: checks.py PASSED FAILED (two counts), got %r" % counts)
    return finish(int(counts[0]), int(counts[1]))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
