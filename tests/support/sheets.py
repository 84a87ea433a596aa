"""The windows that the platform's Display applet opens, as the display
watcher sees them, per Wine version: the real-applet runs judge a run's
windows by them (realapplet.py), and display_test.py builds its listings
from each version's row (Wine 8's and Wine 10's), so that a fact changed
here changes its cases with it.

Measured with Wine's +win and +x11drv traces and xwininfo while
deskpulse.exe held the sheet open on Xvfb (fixtures/xwininfo-*.txt).
Python 3 standard library only.
"""
import re

import harness
from display import Kind

# Per Wine version, by its major number:
#   title      the name of the sheet that desk.cpl opens on CPL_DBLCLK
#   size       its size whenever it is mapped
#   interim    the captions it carries while it is built, before its title
#   built_at   its size under them
#   hidden     the sizes of the windows without a name that the sheet makes
#              and never shows
#   hidden_settle  (when true) each of them may have other sizes first,
#              while it is built
#   ime        the name and size of the window that Wine makes for the input
#              method of every thread that opens a window
#   ime_unnamed  (when true) that window may be seen without its name only
BY_WINE = {
    # Debian 12's Wine 8, with Wine 10's desk.cpl in the prefix's system
    # folder (desk_prefix.sh). The sheet is made as "Properties for %s" at
    # 336x235, sized, named "Display Settings" and only then mapped, so a
    # listing may read the name before the map state and see it mapped under
    # its interim caption; never at another size. Its 240x66 window is the
    # drop-down list of one of its combo boxes, made hidden and never mapped
    # while nobody opens the list.
    8: {
        "title": "Display Settings",
        "size": (500, 514),
        "interim": ["Properties for %s"],
        "built_at": (336, 235),
        "hidden": [(240, 66)],
        "ime": ("Default IME", (1, 1)),
    },
    # Debian 13's Wine 10 with its own desk.cpl in the system folder, on
    # Debian 13's Xvfb (make test-debian13): the same steps, built at 330x228
    # and shown at 500x558; the hidden list comes to 240x67, made at another
    # height first (240x66 and 240x74 read on a loaded machine). Its input method
    # window is named late: in some runs no listing reads its name before
    # the process ends (ime_unnamed), and then it is known by its size.
    10: {
        "title": "Display Settings",
        "size": (500, 558),
        "interim": ["Properties for %s"],
        "built_at": (330, 228),
        "hidden": [(240, 67)],
        "hidden_settle": True,
        "ime": ("Default IME", (1, 1)),
        "ime_unnamed": True,
    },
}

APPLET = "desk.cpl"  # the applet whose sheet these are


def for_wine(major):
    """The row of BY_WINE for Wine major; a RuntimeError names a version
    that has none."""
    if major not in BY_WINE:
        raise RuntimeError("no facts of %s's sheet for Wine %s (tests/support/sheets.py has Wine %s)"
                           % (APPLET, major, ", ".join(str(v) for v in sorted(BY_WINE))))
    return BY_WINE[major]


def wine_major(env, out):
    """The major version of the Wine that env runs, from `wine --version`
    (its output in the file out)."""
    status, _, killed = harness.run(["wine", "--version"], env, out, harness.WINE_START_S)
    text = harness.read_output(out)
    match = re.match(r"wine-(\d+)\.", text.strip())
    if status != 0 or killed or match is None:
        raise RuntimeError("wine --version: status %s, output %r" % (status, text))
    return int(match.group(1))


def of_platform(env, out):
    """The row of BY_WINE for the Wine that env runs (see wine_major)."""
    return for_wine(wine_major(env, out))


def kinds(sheet):
    """The kinds of window (display.Kind) that the sheet brings: the sheet,
    the input method window and each hidden one."""
    ime_name, ime_size = sheet["ime"]
    found = [Kind("sheet", sheet["title"], shown=sheet["size"], interim=sheet["interim"]),
             Kind("input method window", ime_name, shown=ime_size)]
    if sheet.get("ime_unnamed"):
        # Without its name it is told from the hidden ones by its size in
        # every listing.
        found.append(Kind("input method window, its name not read", "", shown=ime_size, size=ime_size))
    return found + [Kind("hidden %dx%d window" % size, "", size=size, settles=sheet.get("hidden_settle", False))
                    for size in sheet["hidden"]]
