"""Plain checks for the check scripts (wine_trace_test.py,
fetch_desk_cpl_test.py, tests/resources/check_resources.py): each compares
what it wanted with what it got, prints both when they differ, and the script
ends with the tally. Python 3 standard library only."""


class Tally:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, what, wanted, got):
        """Counts one check; prints what was wanted and got when they differ."""
        if wanted == got:
            self.passed += 1
            return True
        self.fail(what, repr(wanted), repr(got))
        return False

    def fail(self, what, wanted, got):
        """Counts a failure found otherwise; wanted and got as texts."""
        self.failed += 1
        print("FAIL %s: wanted %s, got %s" % (what, wanted, got))

    def finish(self):
        """Prints the tally and gives the exit status: 1 when a check failed."""
        print("%d passed, %d failed" % (self.passed, self.failed))
        return 1 if self.failed else 0
