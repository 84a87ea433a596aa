"""Plain checks for the harness's own check scripts (wine_trace_test.py,
fetch_desk_cpl_test.py): each compares what it wanted with what it got,
prints both when they differ, and the script ends with the tally.
Python 3 standard library only."""


class Tally:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, what, wanted, got):
        """Counts one check; prints what was wanted and got when they differ."""
        if wanted == got:
            self.passed += 1
            return True
        self.failed += 1
        print("FAIL %s\n  wanted: %r\n  got:    %r" % (what, wanted, got))
        return False

    def finish(self):
        """Prints the tally and gives the exit status: 1 when a check failed."""
        print("%d passed, %d failed" % (self.passed, self.failed))
        return 1 if self.failed else 0
