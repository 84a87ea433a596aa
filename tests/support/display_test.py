#!/usr/bin/python3
"""Checks display.py's reading of xwininfo and its judging of windows by
their id over a run, without a display; and its wait for no Wine desktop,
with stand-in desktop processes (Python that sleeps with "explorer.exe
/desktop" on its command line): one of this file system's and one in a
chroot, both with the same WINEPREFIX text, as two trees mounted at one
path have. Only the first is the prefix's.

fixtures/xwininfo-sheet.txt and xwininfo-hidden.txt are the real output of
`xwininfo -id` for desk.cpl's "Display Settings" sheet and its unnamed
240x66 window, taken while deskpulse.exe held the sheet open on Xvfb under
Wine 8: read back, they give that Wine's row of sheets.py.

The runs below are made-up listings, one window state per listing, in the
shapes that the platform gives, built from each Wine's row of sheets.py
(Wine 8's, then Wine 10's): the sheet is built under its interim caption at
its first size, sized, renamed to its title and then mapped, and a listing
may read its name before that and its map state after.

Run it as a script; it prints each failed check with what it wanted and what
it got, and exits non-zero when any failed.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import checks
import sheets
from display import Sample, Window, identify, read_window_info, sightings, wait_for_no_desktop

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")

# The fixtures and the shapes below are Wine 8's.
SHEET = sheets.BY_WINE[8]
KINDS = sheets.kinds(SHEET)
INTERIM, FINAL = SHEET["interim"][0], SHEET["title"]
W, H = SHEET["size"]
BUILT_W, BUILT_H = SHEET["built_at"]
IME_NAME, (IME_W, IME_H) = SHEET["ime"]
HIDDEN_W, HIDDEN_H = SHEET["hidden"][0]


def run(*windows):
    """Listings from per-window histories: each argument is (id, [(name,
    width, height, viewable) per listing, None where the listing lacks it])."""
    count = max(len(states) for _, states in windows)
    samples = []
    for index in range(count):
        listed = {}
        for wid, states in windows:
            state = states[index] if index < len(states) else None
            if state is not None:
                window = Window(wid, state[0], '"deskpulse.exe" "deskpulse.exe"', state[1], state[2])
                window.viewable = state[3]
                listed[wid] = window
        samples.append(Sample(float(index), index + 0.5, listed))
    return samples


# The sheet as the platform makes it, once read mapped under its old name.
SHEET_RACE = ("0xa00001", [(INTERIM, BUILT_W, BUILT_H, False), (INTERIM, W, H, True), (FINAL, W, H, True),
                           (FINAL, W, H, True)])
SHEET_PLAIN = ("0xa00001", [None, (FINAL, W, H, True), (FINAL, W, H, True)])
IME_WINDOW = ("0xa00002", [("", IME_W, IME_H, False), (IME_NAME, IME_W, IME_H, False), (IME_NAME, IME_W, IME_H, True)])
HIDDEN_WINDOW = ("0xa00003", [None, ("", HIDDEN_W, HIDDEN_H, False), ("", HIDDEN_W, HIDDEN_H, False)])

# (what, the windows of the run, the ids wanted as sheets, the ids wanted as
# strays)
CASES = [
    ("the sheet read mapped under its interim caption, with the others", [SHEET_RACE, IME_WINDOW, HIDDEN_WINDOW],
     ["0xa00001"], []),
    ("the sheet only ever under its title", [SHEET_PLAIN], ["0xa00001"], []),
    ("a window only ever under the interim caption",
     [("0xa00005", [(INTERIM, BUILT_W, BUILT_H, False), (INTERIM, BUILT_W, BUILT_H, False)])], [], ["0xa00005"]),
    ("a window only ever under another name", [SHEET_PLAIN, ("0xa00006", [("Game Controllers", W, H, True)])],
     ["0xa00001"], ["0xa00006"]),
    ("two sheets", [SHEET_PLAIN, ("0xa00007", [(FINAL, W, H, True)])], ["0xa00001", "0xa00007"], []),
    ("the sheet back under its interim caption after its title",
     [("0xa00001", [(FINAL, W, H, True), (INTERIM, W, H, True)])], [], ["0xa00001"]),
    ("the sheet mapped at its interim size",
     [("0xa00001", [(INTERIM, BUILT_W, BUILT_H, True), (FINAL, W, H, True)])], [], ["0xa00001"]),
    ("the sheet under a name besides the interim caption",
     [("0xa00001", [("Properties for Display", BUILT_W, BUILT_H, False), (FINAL, W, H, True)])], [], ["0xa00001"]),
    ("the unnamed hidden window mapped",
     [SHEET_PLAIN, ("0xa00003", [("", HIDDEN_W, HIDDEN_H, False), ("", HIDDEN_W, HIDDEN_H, True)])],
     ["0xa00001"], ["0xa00003"]),
    # The hidden window is known by its size and by having no name: a named
    # window of its size is no hidden one, whether it keeps its name or
    # carries one for a listing.
    ("a named window of the hidden one's size, never shown",
     [SHEET_PLAIN, ("0xa00009", [("ComboLBox", HIDDEN_W, HIDDEN_H, False), ("ComboLBox", HIDDEN_W, HIDDEN_H, False)])],
     ["0xa00001"], ["0xa00009"]),
    ("the hidden window named in one listing",
     [SHEET_PLAIN, ("0xa00003", [("", HIDDEN_W, HIDDEN_H, False), ("Drop-down", HIDDEN_W, HIDDEN_H, False),
                                 ("", HIDDEN_W, HIDDEN_H, False)])],
     ["0xa00001"], ["0xa00003"]),
    ("an unnamed window of another size", [SHEET_PLAIN, ("0xa00008", [("", HIDDEN_W, HIDDEN_H + 24, False)])],
     ["0xa00001"], ["0xa00008"]),
]


# Wine 10's row, on window histories in the shapes of real runs under Wine 10
# (make test-debian13, argument 0), built from that row as Wine 8's are from
# its own: one run whose listings never read the input method window's name
# and one that read it, each with the sheet, that window and the hidden list,
# each of its own kind; then unnamed windows of other sizes, which are of
# none. The hidden list's first heights are the ones read on a loaded
# machine, one less and seven more than its own.
WINE10 = sheets.BY_WINE[10]
WINE10_KINDS = sheets.kinds(WINE10)
W10, H10 = WINE10["size"]
BUILT_W10, BUILT_H10 = WINE10["built_at"]
IME_NAME10, (IME_W10, IME_H10) = WINE10["ime"]
HIDDEN_W10, HIDDEN_H10 = WINE10["hidden"][0]
LIST_LOW, LIST_HIGH = (HIDDEN_W10, HIDDEN_H10 - 1), (HIDDEN_W10, HIDDEN_H10 + 7)
WINE10_SHEET = ("0xa00001", [(WINE10["interim"][0], BUILT_W10, BUILT_H10, False),
                             (WINE10["interim"][0], W10, H10, False), (WINE10["title"], W10, H10, False),
                             (WINE10["title"], W10, H10, True)])
WINE10_IME_UNNAMED = ("0xa00003", [("", IME_W10, IME_H10, False), ("", IME_W10, IME_H10, None)])
WINE10_IME_NAMED = ("0xa00003", [(IME_NAME10, IME_W10, IME_H10, False), (IME_NAME10, IME_W10, IME_H10, None)])
WINE10_HIDDEN = ("0xa00004", [("", HIDDEN_W10, HIDDEN_H10, False), ("", HIDDEN_W10, HIDDEN_H10, None)])
SHEET_LABEL, IME_LABEL, IME_UNNAMED_LABEL = "sheet", "input method window", "input method window, its name not read"
HIDDEN_LABEL = "hidden %dx%d window" % (HIDDEN_W10, HIDDEN_H10)
OTHER_W, OTHER_H = IME_W10 + 1, IME_H10 + 1  # an unnamed size of no kind
WINE10_CASES = [
    ("Wine 10: the input method window's name never read", [WINE10_SHEET, WINE10_IME_UNNAMED, WINE10_HIDDEN],
     {SHEET_LABEL: ["0xa00001"], IME_LABEL: [], IME_UNNAMED_LABEL: ["0xa00003"], HIDDEN_LABEL: ["0xa00004"]},
     []),
    ("Wine 10: the input method window named", [WINE10_SHEET, WINE10_IME_NAMED, WINE10_HIDDEN],
     {SHEET_LABEL: ["0xa00001"], IME_LABEL: ["0xa00003"], IME_UNNAMED_LABEL: [], HIDDEN_LABEL: ["0xa00004"]},
     []),
    ("Wine 10: an unnamed window at %dx%d, then %dx%d, and one of %dx%d"
     % (IME_W10, IME_H10, OTHER_W, OTHER_H, OTHER_W, OTHER_H),
     [WINE10_SHEET, ("0xa00003", [("", IME_W10, IME_H10, False), ("", OTHER_W, OTHER_H, False)]),
      ("0xa00005", [("", OTHER_W, OTHER_H, False)])],
     {SHEET_LABEL: ["0xa00001"], IME_LABEL: [], IME_UNNAMED_LABEL: [], HIDDEN_LABEL: []},
     ["0xa00003", "0xa00005"]),
    # Read on a loaded machine: the hidden list at the heights it is made at.
    ("Wine 10: the hidden list made at %dx%d, then at its own size" % LIST_HIGH, [WINE10_SHEET, WINE10_IME_NAMED, (
        "0xa00004", [("",) + LIST_HIGH + (False,), ("", HIDDEN_W10, HIDDEN_H10, False),
                     ("", HIDDEN_W10, HIDDEN_H10, None)])],
     {SHEET_LABEL: ["0xa00001"], IME_LABEL: ["0xa00003"], IME_UNNAMED_LABEL: [], HIDDEN_LABEL: ["0xa00004"]},
     []),
    ("Wine 10: the hidden list made at %dx%d, then at its own size" % LIST_LOW, [WINE10_SHEET, WINE10_IME_UNNAMED, (
        "0xa00004", [("",) + LIST_LOW + (False,), ("", HIDDEN_W10, HIDDEN_H10, False)])],
     {SHEET_LABEL: ["0xa00001"], IME_LABEL: [], IME_UNNAMED_LABEL: ["0xa00003"], HIDDEN_LABEL: ["0xa00004"]},
     []),
    ("Wine 10: the hidden list away from its size once at it, and one never at it",
     [WINE10_SHEET, ("0xa00004", [("",) + LIST_LOW + (False,), ("", HIDDEN_W10, HIDDEN_H10, False),
                                  ("",) + LIST_LOW + (False,)]),
      ("0xa00006", [("",) + LIST_LOW + (False,)])],
     {SHEET_LABEL: ["0xa00001"], IME_LABEL: [], IME_UNNAMED_LABEL: [], HIDDEN_LABEL: []},
     ["0xa00004", "0xa00006"]),
    ("Wine 10: the hidden list shown",
     [WINE10_SHEET, ("0xa00004", [("",) + LIST_LOW + (False,), ("", HIDDEN_W10, HIDDEN_H10, True)])],
     {SHEET_LABEL: ["0xa00001"], IME_LABEL: [], IME_UNNAMED_LABEL: [], HIDDEN_LABEL: []}, ["0xa00004"]),
    ("Wine 10: the sheet at Wine 8's size", [("0xa00001", [(WINE10["title"], W, H, True)]), WINE10_IME_NAMED],
     {SHEET_LABEL: [], IME_LABEL: ["0xa00003"], IME_UNNAMED_LABEL: [], HIDDEN_LABEL: []}, ["0xa00001"]),
]


def check_cases(report):
    for what, windows, wanted, strays in WINE10_CASES:
        found, stray = identify(sightings(run(*windows)), WINE10_KINDS)
        report.equal("%s: windows by kind" % what, wanted,
                     {label: sorted(s.window.wid for s in seen) for label, seen in found.items()})
        report.equal("%s: windows of no kind" % what, strays, sorted(s.window.wid for s, _ in stray))
    for what, windows, wanted_sheets, strays in CASES:
        found, stray = identify(sightings(run(*windows)), KINDS)
        report.equal("%s: sheets" % what, wanted_sheets, sorted(s.window.wid for s in found["sheet"]))
        report.equal("%s: windows of no kind" % what, strays, sorted(s.window.wid for s, _ in stray))
    # The one window of the race: one sighting, its names in order.
    seen = sightings(run(SHEET_RACE))
    report.equal("the race: sightings", 1, len(seen))
    report.equal("the race: names in order", [INTERIM, FINAL], seen[0].names_in_order)
    report.equal("the race: history", '0xa00001: "%s" %dx%d not viewable, then "%s" %dx%d viewable, then '
                 '"%s" %dx%d viewable' % (INTERIM, BUILT_W, BUILT_H, INTERIM, W, H, FINAL, W, H), seen[0].history())


def check_window_info(report):
    for fixture, wid, wanted in [("xwininfo-sheet.txt", "0xa00001", (FINAL, W, H, True)),
                                 ("xwininfo-hidden.txt", "0xa00003", ("", HIDDEN_W, HIDDEN_H, False))]:
        with open(os.path.join(FIXTURES, fixture)) as f:
            text = f.read()
        # As the root's listing had it an instant earlier: another name and size.
        window = Window(wid, INTERIM, "", BUILT_W, BUILT_H)
        read_window_info(window, text)
        report.equal("%s read" % fixture, wanted, (window.name, window.width, window.height, window.viewable))
        # Output about another window, or cut short: the listing's values stay
        # and the map state is unknown.
        for what, other in [("another window's output", text.replace(wid, "0xa0000f")),
                            ("output without its map state", text.split("  Map State")[0]), ("no output", "")]:
            window = Window(wid, INTERIM, "", BUILT_W, BUILT_H)
            read_window_info(window, other)
            report.equal("%s, %s" % (fixture, what), (INTERIM, BUILT_W, BUILT_H, None),
                         (window.name, window.width, window.height, window.viewable))


# A stand-in desktop process: after the chroot given (if any) it says
# "ready" and sleeps until it is killed.
DESKTOP = ("import os, sys, time\n"
           "if sys.argv[1]:\n"
           "    os.chroot(sys.argv[1])\n"
           "    os.chdir('/')\n"
           "print('ready', flush=True)\n"
           "time.sleep(600)\n")
GONE_WITHIN = 5.0  # s for the wait to see a killed stand-in gone


def start_desktop(prefix, root):
    """Starts a stand-in desktop process with WINEPREFIX=prefix, in a chroot
    to root when root is given (in a user namespace of its own when this
    process may not chroot). Gives the process once it has said ready."""
    command = [sys.executable, "-c", DESKTOP, root or "", "explorer.exe", "/desktop"]
    if root and os.geteuid() != 0:
        command = ["unshare", "--map-root-user"] + command
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             env=dict(os.environ, WINEPREFIX=prefix), text=True)
    said = child.stdout.readline().strip()
    if said != "ready":
        child.kill()
        child.wait()
        raise RuntimeError("the stand-in desktop%s said %r" % (" in a chroot" if root else "", said + child.stdout.read()))
    return child


def check_desktops(report):
    folder = tempfile.mkdtemp(prefix="deskpulse-display-test-")
    prefix = os.path.join(folder, "wineprefix")  # only a text here: no Wine runs
    root = os.path.join(folder, "other-root")
    os.makedirs(root)
    started = []
    try:
        ours = start_desktop(prefix, None)
        started.append(ours)
        other = start_desktop(prefix, root)
        started.append(other)
        report.equal("desktops of the prefix, with one in a chroot beside it", [ours.pid],
                     [pid for pid, _ in wait_for_no_desktop(prefix, 0)])
        ours.kill()
        ours.wait()
        report.equal("desktops of the prefix once its own has ended, the chroot's still running", [],
                     wait_for_no_desktop(prefix, GONE_WITHIN))
        report.equal("the chroot's stand-in", None, other.poll())
    except RuntimeError as error:
        report.fail("stand-in desktop processes", "started", str(error))
    finally:
        for child in started:
            child.kill()
            child.wait()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    report = checks.Tally()
    check_cases(report)
    check_window_info(report)
    check_desktops(report)
    return report.end()


if __name__ == "__main__":
    sys.exit(main())
