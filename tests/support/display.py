"""Watching a virtual X display and the processes of a Wine run: the
top-level windows with their process and map state, listed over and over
while a program runs, and what each window did over those listings.

xwininfo and xprop (x11-utils) read the display; a window belongs to a
process by its _NET_WM_PID or, for a program started through the launcher,
by the WM_CLASS that Wine gives it (the executable's name). X clients may
write to pipes: only Wine's own output must never go to one.

The processes of a run are those whose environment holds a marker the
driver sets for that run alone. Python 3 standard library only.
"""
import re
import subprocess
import time

import harness


# The first line of `xwininfo -id W`: the window's name, or none.
_QUERIED = re.compile(r'^xwininfo: Window id: 0x[0-9a-fA-F]+ (?:"(.*)"|\(has no name\))$', re.M)
_CHILD = re.compile(r'^\s+(0x[0-9a-fA-F]+) (?:"(.*)"|\(has no name\)): \((.*)\)\s+(\d+)x(\d+)[+-]')


class Window:
    def __init__(self, wid, name, klass, width, height):
        self.wid, self.name, self.klass, self.width, self.height = wid, name, klass, width, height
        self.pid = None
        self.viewable = None

    def __repr__(self):
        return '%s "%s" (%s) %dx%d pid %s%s' % (self.wid, self.name, self.klass, self.width, self.height, self.pid,
                                                 "" if self.viewable is None else
                                                 ", viewable" if self.viewable else ", not viewable")


class Sample:
    """One listing: taken between before and after (Unix time, s); windows:
    the program's, by id."""

    def __init__(self, before, after, windows):
        self.before, self.after, self.windows = before, after, windows


def x_tool(display, *args):
    """Runs an X client (not Wine: a pipe is fine) and gives its output, or
    "" when it failed (a window that went away, say)."""
    try:
        done = subprocess.run(list(args) + ["-display", display], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=10, text=True, errors="replace")
    except subprocess.TimeoutExpired:
        return ""
    return done.stdout if done.returncode == 0 else ""


class Display:
    """The top-level windows of one display. A window's pid is looked up once,
    when the window is first seen; the program's windows get their map state
    in every listing."""

    def __init__(self, display):
        self.display = display
        self.pids = {}

    def top_windows(self):
        windows = []
        for line in x_tool(self.display, "xwininfo", "-root", "-children").splitlines():
            match = _CHILD.match(line)
            if match:
                windows.append(Window(match.group(1), match.group(2) or "", match.group(3),
                                      int(match.group(4)), int(match.group(5))))
        return windows

    def pid_of(self, wid):
        match = re.search(r"=\s*(\d+)", x_tool(self.display, "xprop", "-id", wid, "_NET_WM_PID"))
        return int(match.group(1)) if match else None

    def sample(self, pid, program="deskpulse.exe"):
        """Lists the windows of the process pid (by _NET_WM_PID, or by the
        WM_CLASS that Wine gives the windows of program)."""
        before = time.time()
        windows = self.top_windows()
        mine = {}
        for window in windows:
            if window.wid not in self.pids:
                self.pids[window.wid] = self.pid_of(window.wid)
            window.pid = self.pids[window.wid]
            if window.pid == pid or program in window.klass.lower():
                mine[window.wid] = window
        # The map states, all asked at once.
        asked = [(window, subprocess.Popen(["xwininfo", "-id", window.wid, "-display", self.display],
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL, text=True, errors="replace"))
                 for window in mine.values()]
        for window, query in asked:
            try:
                text = query.communicate(timeout=10)[0]
            except subprocess.TimeoutExpired:
                query.kill()
                text = query.communicate()[0]
            match = re.search(r"Map State:\s*(\w+)", text or "")
            window.viewable = match.group(1) == "IsViewable" if match else None
            # The name and size of the same moment as the map state: an
            # applet may rename and resize its window just before it maps
            # it, in between the listing above and this query.
            match = _QUERIED.search(text or "")
            if match:
                window.name = match.group(1) or ""
            for field in ("width", "height"):
                match = re.search(r"^\s*%s:\s*(\d+)$" % field.capitalize(), text or "", re.M)
                if match:
                    setattr(window, field, int(match.group(1)))
        return Sample(before, time.time(), mine)


def screenshot(display, path, window="root"):
    """Starts `import -window WINDOW PATH` in the background (the whole
    screen, or one window by its id); gives the process."""
    return subprocess.Popen(["import", "-display", display, "-window", window, path], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def processes_with(key, value):
    """(pid, command line) of every process whose environment has KEY=VALUE."""
    return [(pid, command) for pid, _, command in harness.processes(**{key: value}) if command]


def is_desktop(command):
    """Wine's desktop process, explorer.exe /desktop, which the first process
    that needs a desktop starts and which ends about a second after the last."""
    return "explorer.exe" in command.lower()


def wait_for_no_desktop(prefix, seconds):
    """Waits until no Wine desktop process of this prefix runs: one that a
    headless run started would keep later processes off the display. Gives
    those still running at the end."""
    deadline = time.monotonic() + seconds
    while True:
        left = [p for p in processes_with("WINEPREFIX", prefix) if is_desktop(p[1])]
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.1)


class Sighting:
    """One window over the listings. first and last: the first and the last
    listing that showed it (shown: viewable, for the shown_ fields), and the
    listings either side without it (None at the ends). names: every name it
    had; window: how the last listing saw it."""

    def __init__(self):
        self.first = self.last = self.before_first = self.after_last = None
        self.shown_first = self.shown_last = self.before_shown = self.after_shown = None
        self.names = set()
        self.window = None
        self.shown_as = []  # (name, width, height) whenever it was viewable


def sightings(samples):
    found = {}
    for index, sample in enumerate(samples):
        previous = samples[index - 1] if index > 0 else None
        following = samples[index + 1] if index + 1 < len(samples) else None
        for wid, window in sample.windows.items():
            seen = found.setdefault(wid, Sighting())
            if seen.first is None:
                seen.first, seen.before_first = sample, previous
            seen.last, seen.after_last, seen.window = sample, following, window
            if window.name:
                seen.names.add(window.name)
            if window.viewable:
                shape = (window.name, window.width, window.height)
                if shape not in seen.shown_as:
                    seen.shown_as.append(shape)
                if seen.shown_first is None:
                    seen.shown_first, seen.before_shown = sample, previous
                shown_next = following is not None and following.windows.get(wid) is not None \
                    and following.windows[wid].viewable
                seen.shown_last, seen.after_shown = sample, None if shown_next else following
    return [found[wid] for wid in found]
