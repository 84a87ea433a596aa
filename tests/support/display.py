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
    the program's, by id; read: whether the root's listing could be read at
    all (a listing that could not is no proof that no window was there)."""

    def __init__(self, before, after, windows, read=True):
        self.before, self.after, self.windows, self.read = before, after, windows, read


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
        """The root's children, or None when the listing could not be read."""
        text = x_tool(self.display, "xwininfo", "-root", "-children")
        if "Root window id:" not in text:
            return None
        windows = []
        for line in text.splitlines():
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
        WM_CLASS that Wine gives the windows of program). The root's listing
        finds them; each one's name, size and map state then come from one
        query of that window alone, all asked at once, so that they belong
        together: taken from the root's listing, a name or size read there
        could predate a map state read later. A window gone by then keeps
        what the listing said, with its map state unknown (None)."""
        before = time.time()
        windows = self.top_windows()
        if windows is None:
            return Sample(before, time.time(), {}, read=False)
        mine = {}
        for window in windows:
            if window.wid not in self.pids:
                self.pids[window.wid] = self.pid_of(window.wid)
            window.pid = self.pids[window.wid]
            if window.pid == pid or program in window.klass.lower():
                mine[window.wid] = window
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
            read_window_info(window, text or "")
        return Sample(before, time.time(), mine)


_INFO_NAME = re.compile(r'^xwininfo: Window id: (0x[0-9a-fA-F]+) (?:"(.*)"|\(has no name\))\s*$', re.M)
_INFO_FIELD = re.compile(r"^\s+(Width|Height|Map State):\s*(\w+)\s*$", re.M)


def read_window_info(window, text):
    """Sets window's name, size and map state from the output of
    `xwininfo -id`; leaves them as they are (map state None) when the output
    has not all of them."""
    name = _INFO_NAME.search(text)
    fields = dict(_INFO_FIELD.findall(text))
    if name is None or name.group(1).lower() != window.wid.lower() or len(fields) != 3:
        window.viewable = None
        return
    window.name = name.group(2) or ""
    window.width, window.height = int(fields["Width"]), int(fields["Height"])
    window.viewable = fields["Map State"] == "IsViewable"


def unread(samples):
    """The listings of samples that could not be read, as (before, after)."""
    return [(sample.before, sample.after) for sample in samples if not sample.read]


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
    those still running at the end. A desktop process is this prefix's when
    its WINEPREFIX is and it sees the file system as this process does
    (harness.processes): one in a chroot with the same prefix text belongs
    to another wineserver."""
    deadline = time.monotonic() + seconds
    while True:
        left = [p for p in processes_with("WINEPREFIX", prefix) if is_desktop(p[1])]
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.1)


class Sighting:
    """One window over the listings, known by its id. first and last: the
    first and the last listing that showed it (shown: viewable, for the
    shown_ fields), and the listings either side without it (None at the
    ends). names: every name it had, and names_in_order the same in the order
    they first came; states: (listing, how it saw the window) for every
    listing that had it; window: how the last listing saw it."""

    def __init__(self):
        self.first = self.last = self.before_first = self.after_last = None
        self.shown_first = self.shown_last = self.before_shown = self.after_shown = None
        self.names = set()
        self.names_in_order = []
        self.states = []
        self.window = None
        self.shown_as = []  # (name, width, height) whenever it was viewable

    def history(self):
        """What the window was, listing by listing, runs of the same state
        given once: 'ID: "NAME" WxH viewable, then ...'."""
        runs = []
        for _, window in self.states:
            state = '"%s" %dx%d %s' % (window.name, window.width, window.height,
                                      {True: "viewable", False: "not viewable", None: "map state unknown"}[
                                          window.viewable])
            if not runs or runs[-1] != state:
                runs.append(state)
        return "%s: %s" % (self.window.wid, ", then ".join(runs))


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
            seen.states.append((sample, window))
            if window.name:
                seen.names.add(window.name)
                if window.name not in seen.names_in_order:
                    seen.names_in_order.append(window.name)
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


class Kind:
    """A window that a run may make, known by what it does over the whole
    run rather than by one listing. name: the name it comes to ("": it never
    has one); interim: names it may carry before that one, while it is being
    built; shown: its size in every listing that has it mapped (None: it is
    never mapped); size: its size in every listing (None: any); settles:
    it may have other sizes first, while it is built, but once it is at
    size it stays there."""

    def __init__(self, label, name, shown=None, interim=(), size=None, settles=False):
        self.label, self.name, self.shown, self.interim, self.size = label, name, shown, tuple(interim), size
        self.settles = settles


def mismatch(seen, kind):
    """Why the window seen is not of kind, or None when it is."""
    if not kind.name:
        if seen.names:
            return "has names %s" % seen.names_in_order
    else:
        if kind.name not in seen.names:
            return "never named %r" % kind.name
        others = [name for name in seen.names_in_order if name != kind.name and name not in kind.interim]
        if others:
            return "named %s" % others
        final = next(index for index, (_, window) in enumerate(seen.states) if window.name == kind.name)
        back = [window.name for _, window in seen.states[final:] if window.name != kind.name]
        if back:
            return "named %s after %r" % (back, kind.name)
    if kind.size is not None:
        sizes = [(w.width, w.height) for _, w in seen.states]
        if kind.settles:
            if kind.size not in sizes:
                return "never at %dx%d" % kind.size
            sizes = sizes[sizes.index(kind.size):]
        others = sorted(set(sizes) - {kind.size})
        if others:
            return "sizes %s besides %dx%d%s" % (["%dx%d" % z for z in others], kind.size[0], kind.size[1],
                                                 " once at it" if kind.settles else "")
    shown = sorted({(w.width, w.height) for _, w in seen.states if w.viewable})
    if kind.shown is None and shown:
        return "shown (%s)" % ["%dx%d" % z for z in shown]
    if kind.shown is not None and set(shown) - {kind.shown}:
        return "shown at %s, not only %dx%d" % (["%dx%d" % z for z in shown], kind.shown[0], kind.shown[1])
    return None


def identify(seen, kinds):
    """Sorts the windows seen by kind, each window by its id over the whole
    run. Gives ({label: [sightings of that kind]}, [(sighting, why it is of
    no kind)]); a window of several kinds goes to the first."""
    found = {kind.label: [] for kind in kinds}
    strays = []
    for s in seen:
        reasons = []
        for kind in kinds:
            why = mismatch(s, kind)
            if why is None:
                found[kind.label].append(s)
                break
            reasons.append("not the %s: %s" % (kind.label, why))
        else:
            strays.append((s, reasons))
    return found, strays
