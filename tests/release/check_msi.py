#!/usr/bin/python3
"""The release's MSI installed, upgraded, refused and removed under Wine.

    check_msi.py --arch win32|win64 --prefix DIR --source SOURCE_DIR --up [--desk-cpl DESK.CPL]
    check_msi.py --arch win32|win64 --prefix DIR --down
    check_msi.py --arch win32|win64 --prefix DIR --source SOURCE_DIR --build BUILD_DIR --scratch DIR

--up makes a fresh Wine prefix of that kind in DIR (a 64-bit one with
Debian's wine64), puts the platform's desk.cpl into the folder where
Windows keeps a 32-bit program's system DLLs (system32 on 32-bit Windows,
SysWOW64 on 64-bit Windows), and leaves a lasting wineserver up; --down
stops it. The platform's desk.cpl is the one tests/support/fetch-desk-cpl.sh
keeps, unless --desk-cpl names another. The checks:

  install      msiexec /i X.msi /qn returns 0; the release's files
               (build-support/release/files.txt) land, and no others, in C:\\Program Files\\deskpulse (C:\\Program Files (x86)
               in a 64-bit prefix) as the zip holds them, deskpulse.exe with
               the SHA-256 that SHA256SUMS gives;
               the uninstall entry (in the 32-bit registry view) has the
               name, version, publisher, link and MsiExec.exe /X{ProductCode};
               the installed program runs by name, binds the system's
               desk.cpl and gives its calls in order, exit code 0
  upgrade      over a lower version that this test builds with the same
               UpgradeCode (other bytes in every file): every file is the
               new release's, and one entry is left
  README       the users' README names the package's ProductCode in its
               removal line and its UpgradeCode, and explains every exit
               code Windows gives for what this test does (1619, 1620
               and 1638 where Wine differs, and 1618, which Wine never
               shows)
  downgrade    the lower version over the higher: refused with 1603, the
               registry and the files as before
  removal      msiexec /x {ProductCode}, and (after a new install) /x X.msi:
               the registry and the files as before the first install
  tables       the UpgradeCode as published (written here by hand), the
               manufacturer the version record's, REBOOT=ReallySuppress,
               no Change or Repair, the icon, short names, no link without
               RELEASE_URL and the given one with it; the summary stream's
               dates the files' time, and another package code for a
               package of the same version with other files
  exit codes   msiexec's whole codes through the launcher: 1605, Wine's 2
               and 1627 (Windows: 1619, 1620), 1603 for a per-user install
  INSTALLDIR   the lower version into C:\\Tools\\deskpulse, the upgrade
               with no INSTALLDIR into the same folder, shown as the
               entry's InstallLocation, removed without a trace; an
               upgrade given another INSTALLDIR lands there
  running      the upgrade while deskpulse.exe 15000 runs: 3010, the old
               program in place and PendingFileRenameOperations set until
               Wine's restart (wineboot -r), then the new one

Wine runs go to files (a pipe would hang them), headless, with the tree's
Wine settings (tests/support/wine.sh env) for the prefix and kind at hand,
and a WINEDEBUG of its own for the one traced run; every reg export and
reg query is checked for its status before its output is read. A 64-bit
prefix's processes start under setarch x86_64 --addr-no-randomize, and --up
checks that the services' heaps start below Wine's shared user data page
(KINDS says why). Each mode ends with the tally.
"""
import argparse
import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

import checks
import release_maker
import program_facts
import users_readme
import wine_trace
from check_resources import VERSION_TEXTS
from harness import NOT_FOR_WINE, launcher_exit_code, release_files, slug, wine_processes, windows_path, wine_settings

sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "build-support",
                                "release"))
from digests import sha256  # noqa: E402

UNINSTALL = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
# A version below any release's, for the package the upgrade starts from.
OLD_VERSION = "0.9.0"
# msiexec's status when the package refuses to install (the downgrade):
# ERROR_INSTALL_FAILURE; Unix keeps its low byte.
INSTALL_FAILURE = 1603
# Added to each of the release's files for the lower version: after an
# executable's image it is an overlay, which leaves the image untouched.
OLDER_TAIL = b"An older release.\r\n"
# The calls the platform's desk.cpl traces for one run of the program, in
# order: the worker's, then the main thread's.
APPLET_CALLS = program_facts.calls()
RUN_TIMEOUT = 60   # s for any one Wine command
# Every release shares this UpgradeCode, as published: a new one would make
# the next release install beside the old instead of replacing it. Written
# here by hand, not read from the WiX source.
PUBLISHED_UPGRADE_CODE = "{8A671BEB-0596-4B15-8357-4B4C2F93F875}"
# msiexec's whole exit codes (the platform's documentation): success, a
# failed install, a restart needed to finish, nothing installed under that
# product code; and what Wine gives for a package file that is missing
# (Windows: 1619) and for one that is no package (Windows: 1620).
SUCCESS, REBOOT_REQUIRED, UNKNOWN_PRODUCT = 0, 3010, 1605
WINE_MISSING_PACKAGE, WINE_INVALID_PACKAGE = 2, 1627
# What Windows gives where Wine differs: for a package file that is missing,
# for one that is no package, and for a second package of one version over
# the first (Wine installs it with 0); and while another install runs, which
# Wine never shows.
MISSING_PACKAGE, INVALID_PACKAGE, OTHER_PACKAGE_OF_VERSION, INSTALL_RUNNING = 1619, 1620, 1638, 1618
# The program the upgrade finds running: its delay outlasts the upgrade.
RUNNING_DELAY_MS = 15000
# How long the running copy may take to show as a process.
PROCESS_START = 20  # s
# The folder an administrator gives as INSTALLDIR.
CUSTOM_FOLDER = "C:\\Tools\\deskpulse"
# Another folder, given to an upgrade of a copy installed in that one.
MOVED_FOLDER = "C:\\Moved\\deskpulse"
SESSION_MANAGER = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager"

# What differs between prefixes of the two kinds, as Windows itself has it.
# "start" is what starts Wine's loader "wine". Debian 12's 64-bit loader is
# an executable at a fixed address (0x7d000000) run without a preloader,
# and Linux starts a 64-bit process's heap anywhere up to 1 GB above its
# image. About once in 8,000 starts the new heap covers 0x7ffe0000, where
# Wine maps Windows' shared user data page: the process then ends at once
# with status 1, silent under WINEDEBUG=-all ("failed to map the shared
# user data" under err+all), and so does the step it was. Without address
# randomization (setarch -R, which the processes Wine starts inherit) the
# heap starts right above the image, 48 MB below that page. A 32-bit
# process's heap starts at most 32 MB above the image, below it.
KINDS = {
    "win32": {"wine": "wine", "start": [], "server": None, "program_files": "Program Files",
              "system": "system32"},
    "win64": {"wine": "/usr/lib/wine/wine64", "start": ["setarch", "x86_64", "--addr-no-randomize"],
              "server": "/usr/lib/wine/wineserver64", "program_files": "Program Files (x86)", "system": "syswow64"},
}
# Where the range begins that Wine reserves as a 64-bit process starts, the
# shared user data page at 0x7ffe0000 in it: a heap that starts below it
# leaves the page free.
SHARED_USER_DATA_RESERVE = 0x7ff00000
# Folders of the prefix whose contents are Wine's own scratch: left out of
# the before-and-after comparisons.
SCRATCH_FOLDERS = ("windows/temp", "users")
# Windows Installer's own store, which every Windows machine has and a fresh
# prefix gets with its first install: its keys and its package cache, empty
# once the last package is removed. Only these may be new after a removal,
# and only empty (a value, a file or a key under them shows as new itself).
INSTALLER_STORE = {
    "HKEY_LOCAL_MACHINE\\Software\\Classes\\Installer",
    "HKEY_LOCAL_MACHINE\\Software\\Classes\\Installer\\Features",
    "HKEY_LOCAL_MACHINE\\Software\\Classes\\Installer\\Products",
    "HKEY_LOCAL_MACHINE\\Software\\Classes\\Installer\\UpgradeCodes",
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UpgradeCodes",
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData",
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18",
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Components",
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products",
    "windows/installer/",
}
# Where the package may change the registry: its own key, which holds the
# install folder that the next version reads back; Windows Installer's
# records of products, features and components, and the uninstall entry, all
# under the other two keys, which also hold the places where other installers
# leave traces (SharedDLLs, Run, RunOnce, App Paths). Seen with a whole
# HKLM\Software exported before and after an install: nothing else changes.
# The rest of HKLM\Software, mostly COM classes, takes a 64-bit Wine 10
# prefix about 30 s to export in its 32-bit view.
PACKAGE_KEYS = ("HKLM\\Software\\deskpulse", "HKLM\\Software\\Classes\\Installer",
                "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion")
# Wine writes the host's network adapters under this key (in each registry
# view) whenever a program
# asks for them: the host's, not the package's; left out of the comparisons.
NETWORK_CARDS = "\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards"



def environment(kind, prefix, **extra):
    """The tree's Wine settings for prefix, with this kind of Windows."""
    env = dict(os.environ, **wine_settings(prefix))
    env["WINEARCH"] = kind
    for name in NOT_FOR_WINE:
        env.pop(name, None)
    settings = KINDS[kind]
    if settings["server"]:
        env["WINESERVER"] = settings["server"]
        env["WINELOADER"] = settings["wine"]
    env.update(extra)
    return env


def wine_command(kind):
    """The command line that starts Wine's loader for this kind of prefix."""
    return KINDS[kind]["start"] + [KINDS[kind]["wine"]]


def service_heaps(prefix):
    """Where the heaps of the prefix's running services.exe processes start."""
    starts = []
    for pid in wine_processes("services.exe", WINEPREFIX=prefix):
        try:
            with open("/proc/%d/maps" % pid) as maps:
                starts += [int(line.split("-", 1)[0], 16) for line in maps if line.rstrip().endswith("[heap]")]
        except OSError:
            continue  # gone meanwhile
    return starts


def heap_clear(start):
    """Whether a heap that starts here leaves the shared user data page free:
    below the range Wine reserves under it, or above 4 GB (a position-
    independent loader's)."""
    return start < SHARED_USER_DATA_RESERVE or start >= 1 << 32


def wine(kind, prefix, log, *arguments, **extra):
    """Runs one Windows command; gives its Unix status and the seconds it took."""
    began = time.monotonic()
    with open(log, "wb") as out:
        status = subprocess.run(wine_command(kind) + list(arguments), stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, env=environment(kind, prefix, **extra),
                                timeout=RUN_TIMEOUT).returncode
    return status, time.monotonic() - began


def step_failed(what):
    """Ends the check at a step whose output a check would read: the step,
    its status and output, and the tally's closing line."""
    raise SystemExit(checks.cannot_run("FAIL a step failed, so what it makes is not read: " + what))


def wine_step(kind, prefix, log, *arguments):
    """Runs a Windows command whose output a check reads: a status other
    than 0 ends the check, with the command, its status and its output."""
    status, _ = wine(kind, prefix, log, *arguments)
    if status != 0:
        step_failed("%s: status %d: %s" % (" ".join(arguments), status, read_text(log).strip()[-2000:]))


def msiexec_code(kind, prefix, launcher, log, *arguments):
    """msiexec's whole exit code, through the launcher (a Unix parent gets
    only its low byte); None when the launcher printed none. Every call
    ends with /norestart, as the users' README writes them."""
    raw = " ".join(("msiexec",) + arguments + ("/norestart",)).encode()
    wine(kind, prefix, log, launcher, "C:\\windows\\system32\\msiexec.exe", "hex:" + raw.hex())
    return launcher_exit_code(read_text(log))


def prefix_up(kind, prefix, desk_cpl):
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(prefix)
    env = environment(kind, prefix)
    server = KINDS[kind]["server"] or "wineserver"
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    subprocess.run([server, "-p"], check=True, **quiet)
    subprocess.run(wine_command(kind) + ["wineboot", "-i"], check=True, timeout=120, **quiet)
    # Making the prefix leaves two service managers running (the first start's
    # and the one of the set-up's restart); a service that the second starts
    # then waits 10 s and fails, and every msiexec that starts Wine's desktop
    # waits with it. A new wineserver with the finished prefix has one.
    subprocess.run([server, "-k"], **quiet)
    subprocess.run([server, "-w"], timeout=60, **quiet)
    subprocess.run([server, "-p"], check=True, **quiet)
    subprocess.run(wine_command(kind) + ["wineboot"], check=True, timeout=120, **quiet)
    windows = os.path.join(prefix, "drive_c", "windows")
    tally = checks.Tally()
    if kind == "win64":
        heaps = service_heaps(prefix)
        tally.expect(heaps and all(heap_clear(start) for start in heaps),
                     "%s: the heaps of the prefix's services start clear of the shared user data page "
                     "(below %#x or above 4 GB)" % (prefix, SHARED_USER_DATA_RESERVE), "each clear",
                     ", ".join("%#x" % start for start in heaps) or "no service found")
    # Only a 64-bit prefix has the folder of a 32-bit program's system DLLs.
    if tally.equal("%s: a syswow64 folder" % prefix, kind == "win64", os.path.isdir(os.path.join(windows, "syswow64"))):
        shutil.copyfile(desk_cpl, os.path.join(windows, KINDS[kind]["system"], "desk.cpl"))
    return tally.end()


def prefix_down(kind, prefix):
    server = KINDS[kind]["server"] or "wineserver"
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                 env=environment(kind, prefix))
    subprocess.run([server, "-k"], **quiet)
    tally = checks.Tally()
    try:
        status = subprocess.run([server, "-w"], timeout=RUN_TIMEOUT, **quiet).returncode
    except subprocess.TimeoutExpired:
        status = "still running after %d s" % RUN_TIMEOUT
    tally.equal("the prefix's wineserver gone (wineserver -w)", 0, status)
    return tally.end()


def read_text(path):
    with open(path, "rb") as data:
        raw = data.read()
    if raw.startswith(b"\xff\xfe"):
        return raw[2:].decode("utf-16-le")
    return raw.decode("utf-8", "replace")


def registry(kind, prefix, scratch, view, key=UNINSTALL):
    """reg query KEY /s in one registry view, as {key: {value: data}}."""
    log = os.path.join(scratch, "query.txt")
    status, _ = wine(kind, prefix, log, "reg", "query", key, "/s", "/reg:" + view)
    keys, current = {}, None
    if status == 1 and "unable to find" in read_text(log).lower():
        return keys  # no such key
    if status != 0:
        step_failed("reg query %s /reg:%s: status %d: %s" % (key, view, status, read_text(log).strip()))
    for line in read_text(log).splitlines():
        line = line.rstrip("\r")
        if line.startswith("HKEY_"):
            current = keys.setdefault(line, {})
        elif line.startswith("    ") and current is not None:
            parts = line.strip().split("    ")
            current[parts[0]] = parts[2] if len(parts) > 2 else ""
    return keys


def registry_keys(export):
    """A reg export as {key: its value lines}, without Wine's network cards."""
    keys, current = {}, None
    for line in export.splitlines():
        line = line.rstrip("\r")
        if line.startswith("[") and line.endswith("]"):
            current = line[1:-1]
            keys[current] = set()
        elif line and current is not None:
            keys[current].add(line)
    return {key: frozenset(lines) for key, lines in keys.items() if NETWORK_CARDS not in key}


def exported(kind, prefix, scratch, key, view):
    """reg export KEY in one registry view, as registry_keys gives it; {}
    when the key is not there (Windows Installer's own keys before the first
    install)."""
    out = os.path.join(scratch, "export-%s.reg" % view)
    if os.path.exists(out):
        os.remove(out)
    log = os.path.join(scratch, "export.log")
    status, _ = wine(kind, prefix, log, "reg", "export", key, windows_path(out), "/y", "/reg:" + view)
    if status == 0:
        return registry_keys(read_text(out))
    if wine(kind, prefix, os.path.join(scratch, "query.txt"), "reg", "query", key, "/reg:" + view)[0] == 1:
        return {}
    step_failed("reg export %s /reg:%s: status %d: %s" % (key, view, status, read_text(log).strip()[-2000:]))


def state(kind, prefix, scratch):
    """What an install may change: the keys of PACKAGE_KEYS in each view, and
    every file of drive C with its SHA-256, but for Wine's scratch folders."""
    views = ["32", "64"] if kind == "win64" else ["32"]
    exports = {}
    for view in views:
        exports[view] = {}
        for key in PACKAGE_KEYS:
            exports[view].update(exported(kind, prefix, scratch, key, view))
    files = {}
    drive = os.path.join(prefix, "drive_c")
    for folder, dirs, names in os.walk(drive):
        relative = os.path.relpath(folder, drive).replace(os.sep, "/").lower()
        if relative.startswith(SCRATCH_FOLDERS):
            continue
        for name in dirs:
            files[(relative + "/" + name + "/").lower()] = None
        for name in names:
            path = os.path.join(folder, name)
            files[(relative + "/" + name).lower()] = sha256(path) if os.path.isfile(path) else os.readlink(path)
    return exports, files


def compare_state(failures, what, before, after):
    exports_before, files_before = before
    exports_after, files_after = after
    for view in exports_before:
        before_keys, after_keys = exports_before[view], exports_after[view]
        gone = sorted(set(before_keys) - set(after_keys))
        came = sorted(key for key in set(after_keys) - set(before_keys)
                      if after_keys[key] or key not in INSTALLER_STORE)
        changed = sorted(key for key in set(before_keys) & set(after_keys) if before_keys[key] != after_keys[key])
        failures.expect(not (gone or came or changed), "%s: the package's keys, %s-bit view" % (what, view),
                        "as before", "keys gone %s, new %s, changed %s" % (gone, came, changed)
                        if gone or came or changed else "as before")
    gone = sorted(set(files_before) - set(files_after))
    came = sorted(set(files_after) - set(files_before) - INSTALLER_STORE)
    changed = sorted(name for name in set(files_before) & set(files_after) if files_before[name] != files_after[name])
    failures.expect(not (gone or came or changed), "%s: files of drive C" % what, "as before",
                   "gone %s, new %s, changed %s" % (gone, came, changed) if gone or came or changed else "as before")


def read_sums(path):
    sums = {}
    with open(path) as text:
        for line in text:
            digest, name = line.split()
            sums[name] = digest
    return sums


def make_old_release(source, work, release_dir, names):
    """A lower version of the package with the same UpgradeCode, whose files
    all differ from the release's; with their SHA-256 by name."""
    old_files = os.path.join(work, "old-files")
    os.makedirs(old_files)
    for name in names:
        with open(os.path.join(release_dir, "unpacked", name), "rb") as new, \
                open(os.path.join(old_files, name), "wb") as old:
            old.write(new.read() + OLDER_TAIL)
    msi = os.path.join(work, "deskpulse-%s-win32.msi" % OLD_VERSION)
    with open(os.path.join(work, "old-codes.txt"), "w") as codes:
        subprocess.run([sys.executable, os.path.join(source, "build-support", "release", "build_msi.py"),
                        "--version", OLD_VERSION, "--files", old_files, "--epoch", "1700000000",
                        "--release-url", "https://downloads.example.com/old", "--out", msi],
                       check=True, stdout=codes)
    with open(os.path.join(work, "old-codes.txt")) as codes:
        product = codes.read().split()[0]
    return msi, product, {name: sha256(os.path.join(old_files, name)) for name in names}


def msi_property(msi, name):
    out = subprocess.run(["msiinfo", "export", msi, "Property"], check=True, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        fields = line.split("\t")
        if fields[0] == name:
            return fields[1]
    return None


def entries(kind, prefix, scratch, failures):
    """The uninstall entries named deskpulse, from the 32-bit view; and that the
    64-bit view of a 64-bit prefix holds none."""
    found = {key: values for key, values in registry(kind, prefix, scratch, "32").items()
             if values.get("DisplayName") == "deskpulse"}
    if kind == "win64":
        other = [key for key, values in registry(kind, prefix, scratch, "64").items()
                 if values.get("DisplayName") == "deskpulse"]
        failures.expect(not other, "no entry in the 64-bit registry view", "none", other or "none")
    return found


def run_installed(kind, prefix, scratch, failures, folder):
    """The installed program started by name, as a shortcut or a task would,
    with Wine's trace of the loader and of desk.cpl."""
    trace_log = os.path.join(scratch, "installed-run.txt")
    program = "C:\\%s\\deskpulse\\deskpulse.exe" % folder
    status, seconds = wine(kind, prefix, trace_log, program, "0", WINEDEBUG="+pid,+loaddll,trace+deskcpl")
    with open(trace_log, encoding="utf-8", errors="replace") as lines:
        trace = wine_trace.parse(lines)
    failures.expect(status == 0, "installed program's exit code", 0, status)
    loaded = trace.loader("desk.cpl")
    # A 32-bit process sees its system folder as system32, on 64-bit Windows
    # too, where the file lies in SysWOW64.
    wanted_path = "C:\\windows\\system32\\desk.cpl"
    failures.expect(loaded is not None and loaded.path.lower() == wanted_path.lower(), "desk.cpl bound",
                   wanted_path, loaded.path if loaded else "no desk.cpl loaded")
    names = [call.name for call in trace.calls]
    failures.expect(names == APPLET_CALLS, "the applet's calls", APPLET_CALLS, names)
    return seconds


def make_releases(source, build, scratch):
    """The release, made by dist.sh in scratch with its zip unpacked, and
    the lower version: (release folder, its MSI, the lower version's MSI,
    ProductCode and files' SHA-256)."""
    shutil.rmtree(scratch, ignore_errors=True)
    release = os.path.join(scratch, "dist")
    os.makedirs(os.path.join(release, "unpacked"))
    why = release_maker.make(source, build, release, {}, release + ".log")
    if why:
        raise SystemExit(checks.cannot_run(why))
    msi = [os.path.join(release, name) for name in os.listdir(release) if name.endswith(".msi")][0]
    subprocess.run([sys.executable, "-m", "zipfile", "-e", msi[:-4] + ".zip", os.path.join(release, "unpacked")],
                   check=True)
    names = [entry.name for entry in release_files(source)]
    old_msi, old_product, old_files = make_old_release(source, scratch, release, names)
    return release, msi, old_msi, old_product, old_files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", choices=sorted(KINDS), required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--up", action="store_true")
    parser.add_argument("--down", action="store_true")
    parser.add_argument("--source")
    parser.add_argument("--build")
    parser.add_argument("--scratch")
    parser.add_argument("--desk-cpl")
    parser.add_argument("--launcher", help="launcher.exe, which hands back msiexec's whole exit code (with --scratch)")
    args = parser.parse_args()
    kind, prefix = args.arch, os.path.abspath(args.prefix)
    try:
        if args.up:
            desk_cpl = args.desk_cpl or subprocess.run(
                ["sh", os.path.join(args.source, "tests", "support", "fetch-desk-cpl.sh"), "--print-path"],
                check=True, capture_output=True, text=True).stdout.strip()
            return prefix_up(kind, prefix, desk_cpl)
        if args.down:
            return prefix_down(kind, prefix)
        scratch = os.path.abspath(args.scratch)
        release, msi, old_msi, old_product, old_files = make_releases(args.source, args.build, scratch)
    except subprocess.CalledProcessError as error:
        return checks.cannot_run("cannot make the packages to install: %s failed with status %d"
                                 % (" ".join(map(str, error.cmd)), error.returncode))
    sums = read_sums(os.path.join(release, "SHA256SUMS"))
    version = msi_property(msi, "ProductVersion")
    product = msi_property(msi, "ProductCode")

    failures = checks.Tally()
    tables(failures, msi)
    summary_codes(failures, args.source, scratch, msi, version)
    linked = os.path.join(scratch, "linked")
    release_url = DOWNLOADS + "/" + version
    why = release_maker.make(args.source, args.build, linked, {"RELEASE_URL": release_url}, linked + ".log")
    if why:
        failures.fail("ARPURLINFOABOUT with RELEASE_URL", "a release to read it from", why)
    else:
        linked_msi = [os.path.join(linked, name) for name in os.listdir(linked) if name.endswith(".msi")][0]
        failures.equal("ARPURLINFOABOUT with RELEASE_URL", release_url, msi_property(linked_msi, "ARPURLINFOABOUT"))
    folder = KINDS[kind]["program_files"]
    installed = os.path.join(prefix, "drive_c", folder, "deskpulse")
    timings = []

    def msiexec(label, *arguments):
        status, seconds = wine(kind, prefix, os.path.join(scratch, label + ".log"), "msiexec", *arguments)
        timings.append((label, seconds))
        return status

    def installed_sums():
        return {name: sha256(os.path.join(installed, name)) for name in sorted(os.listdir(installed))} \
            if os.path.isdir(installed) else {}

    # The release's files, as the lower version has them too.
    wanted_files = {name: sha256(os.path.join(release, "unpacked", name)) for name in old_files}
    failures.expect(wanted_files["deskpulse.exe"] == sums["deskpulse.exe"],
                   "SHA256SUMS: deskpulse.exe", "the zip's", sums["deskpulse.exe"])
    failures.expect(old_product != product, "the lower version's ProductCode", "not " + product, old_product)
    # The users' README names the package's codes for removal and detection.
    with open(os.path.join(args.build, "dist-readme", "README.txt"), encoding="utf-8") as text:
        readme = text.read()
    failures.equal("the README's removal lines, msiexec /x {ProductCode} /qn /norestart", [product],
                   sorted(set(users_readme.removal_codes(readme))))
    failures.equal("the README's upgrade code", [msi_property(msi, "UpgradeCode")], users_readme.upgrade_codes(readme))
    # Every code an administrator meets with this package, as Windows gives
    # it, has its cause in the README: deployment tools act on them.
    met = {SUCCESS, REBOOT_REQUIRED, INSTALL_FAILURE, UNKNOWN_PRODUCT, INSTALL_RUNNING, MISSING_PACKAGE,
           INVALID_PACKAGE, OTHER_PACKAGE_OF_VERSION}
    explained = users_readme.exit_codes(readme)
    failures.expect(met <= set(explained), "the README's msiexec exit codes", sorted(met), explained)

    baseline = state(kind, prefix, scratch)
    # A fresh install, its entry and its program.
    status = msiexec("install", "/i", windows_path(msi), "/qn", "/l*v", windows_path(os.path.join(scratch, "install-verbose.log")))
    failures.expect(status == 0, "msiexec /i /qn", 0, status)
    failures.expect(installed_sums() == wanted_files, "installed files in C:\\%s\\deskpulse" % folder,
                   wanted_files, installed_sums())
    found = entries(kind, prefix, scratch, failures)
    key = UNINSTALL.replace("HKLM", "HKEY_LOCAL_MACHINE") + "\\" + product
    values = found.get(key, {})
    wanted_values = {"DisplayName": "deskpulse", "DisplayVersion": version,
                     "Publisher": VERSION_TEXTS["CompanyName"],
                     "UninstallString": "MsiExec.exe /X" + product,
                     "InstallLocation": "C:\\%s\\deskpulse\\" % folder}
    got_values = {name: values.get(name) for name in wanted_values}
    failures.expect(list(found) == [key] and got_values == wanted_values, "uninstall entry",
                   {key: wanted_values}, {name: {k: v.get(k) for k in wanted_values} for name, v in found.items()})
    # Without RELEASE_URL, the entry has no link: the placeholder ships nowhere.
    failures.equal("uninstall entry's link without RELEASE_URL", "", values.get("URLInfoAbout", ""))
    timings.append(("installed run", run_installed(kind, prefix, scratch, failures, folder)))

    status = msiexec("remove-by-code", "/x", product, "/qn")
    failures.expect(status == 0, "msiexec /x {ProductCode}", 0, status)
    compare_state(failures, "after /x {ProductCode}", baseline, state(kind, prefix, scratch))

    # The upgrade from a lower version.
    status = msiexec("install-old", "/i", windows_path(old_msi), "/qn")
    failures.expect(status == 0, "msiexec /i the lower version", 0, status)
    failures.expect(installed_sums() == old_files, "the lower version's files", old_files, installed_sums())
    status = msiexec("upgrade", "/i", windows_path(msi), "/qn")
    failures.expect(status == 0, "msiexec /i over the lower version", 0, status)
    failures.expect(installed_sums() == wanted_files, "files after the upgrade", wanted_files, installed_sums())
    found = entries(kind, prefix, scratch, failures)
    failures.expect(list(found) == [key], "entries after the upgrade", [key], list(found))

    # The lower version over the higher.
    upgraded = state(kind, prefix, scratch)
    status = msiexec("downgrade", "/i", windows_path(old_msi), "/qn")
    failures.expect(status == INSTALL_FAILURE % 256, "msiexec /i the lower version over the higher",
                   "%d (1603's low byte)" % (INSTALL_FAILURE % 256), status)
    compare_state(failures, "after the refused downgrade", upgraded, state(kind, prefix, scratch))

    # Removal by the package's file.
    status = msiexec("remove-by-file", "/x", windows_path(msi), "/qn")
    failures.expect(status == 0, "msiexec /x X.msi", 0, status)
    compare_state(failures, "after /x X.msi", baseline, state(kind, prefix, scratch))

    launcher = windows_path(args.launcher)
    exit_codes(failures, kind, prefix, scratch, launcher, msi, product, baseline)
    custom_folder(failures, kind, prefix, scratch, launcher, msi, old_msi, product, wanted_files, old_files, baseline)
    moved_folder(failures, kind, prefix, scratch, launcher, msi, old_msi, product, wanted_files, baseline)
    running_copy(failures, kind, prefix, scratch, launcher, msi, old_msi, product, installed, wanted_files, old_files,
                 baseline)

    print("times (s): " + ", ".join("%s %.2f" % timing for timing in timings))
    return failures.end()


# Where the build whose link is checked is downloaded from: a folder per
# version under this one.
DOWNLOADS = "https://downloads.example.com/deskpulse"
# The standard actions' places in InstallExecuteSequence that the package
# keeps (the platform's documented defaults).
INSTALL_VALIDATE = 1400


def msi_table(msi, table):
    """A table of the package as rows of fields, without msiinfo's three
    heading lines (names, types, the table's name and keys). msiinfo
    writes a table's binary fields (the Icon table's icons) as files into a
    folder named after the table in its working folder: a scratch one here,
    which the two kinds' checks never share."""
    with tempfile.TemporaryDirectory() as folder:
        out = subprocess.run(["msiinfo", "export", os.path.abspath(msi), table], check=True, capture_output=True,
                             text=True, cwd=folder).stdout
    return [line.rstrip("\r").split("\t") for line in out.splitlines()[3:] if line.strip()]


def tables(failures, msi):
    """What the package's tables must say, read with msitools."""
    failures.equal("UpgradeCode, as published", PUBLISHED_UPGRADE_CODE, msi_property(msi, "UpgradeCode"))
    failures.equal("Manufacturer, the version record's CompanyName", VERSION_TEXTS["CompanyName"],
                   msi_property(msi, "Manufacturer"))
    failures.equal("REBOOT (no restart, whatever the command line)", "ReallySuppress", msi_property(msi, "REBOOT"))
    failures.equal("ARPNOREPAIR", "1", msi_property(msi, "ARPNOREPAIR"))
    failures.equal("ARPNOMODIFY", "1", msi_property(msi, "ARPNOMODIFY"))
    failures.equal("ARPURLINFOABOUT without RELEASE_URL", None, msi_property(msi, "ARPURLINFOABOUT"))
    icon = msi_property(msi, "ARPPRODUCTICON")
    icons = [row[0] for row in msi_table(msi, "Icon")]
    failures.expect(icon is not None and icon in icons, "ARPPRODUCTICON, one of the Icon table's",
                    "an icon of %s" % icons, icon)
    # Validation rule ICE03: a name that is no 8.3 name comes as SHORT|long.
    directories = {row[0]: row[2] for row in msi_table(msi, "Directory")}
    failures.equal("the folder's name in the Directory table", "DESKPU~1|deskpulse", directories.get("INSTALLDIR"))
    # The old version goes right after InstallValidate, before the install
    # begins: removed late, Windows would keep its executable, whose file
    # version every release shares, and skip the new one.
    sequence = {row[0]: int(row[2]) for row in msi_table(msi, "InstallExecuteSequence")}
    failures.equal("InstallValidate's place", INSTALL_VALIDATE, sequence.get("InstallValidate"))
    removal = sequence.get("RemoveExistingProducts")
    between = sorted(action for action, place in sequence.items()
                     if removal is not None and INSTALL_VALIDATE < place < removal)
    failures.expect(removal is not None and not between and removal < sequence.get("InstallInitialize", 0)
                    and removal < sequence.get("InstallFiles", 0),
                    "RemoveExistingProducts' place", "right after InstallValidate (%d), before InstallInitialize "
                    "(%s) and InstallFiles (%s)" % (INSTALL_VALIDATE, sequence.get("InstallInitialize"),
                                                    sequence.get("InstallFiles")),
                    "%s, after it %s" % (removal, between))
    names = {row[0]: row[2] for row in msi_table(msi, "File")}
    failures.equal("deskpulse.exe's name in the File table", "DESKPU~1.EXE|deskpulse.exe", names.get("deskpulse.exe"))
    failures.equal("README.txt's name in the File table", "README.txt", names.get("README.txt"))


def summary(msi):
    """The summary stream as msiinfo prints it (times in UTC), by field."""
    done = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True, env=dict(os.environ, TZ="UTC"))
    if done.returncode != 0:
        step_failed("msiinfo suminfo %s: status %d: %s" % (msi, done.returncode, done.stderr))
    return dict((name.strip(), " ".join(value.split())) for name, _, value in
                (line.partition(":") for line in done.stdout.splitlines()) if value)


def summary_codes(failures, source, scratch, msi, version):
    """The package code and the dates of the summary stream: the package
    code changes with the files' contents (a package of one version with
    other files is another package), and both dates are the files' time."""
    fields = summary(msi)
    with zipfile.ZipFile(msi[:-4] + ".zip") as archive:
        stamp = datetime.datetime(*archive.infolist()[0].date_time)
    for field in ("Created", "Last saved"):
        got = fields.get(field)
        try:
            when = datetime.datetime.strptime(got, "%a %b %d %H:%M:%S %Y")
        except (TypeError, ValueError):
            when = None
        # The zip keeps its times to 2 s.
        failures.expect(when is not None and abs((when - stamp).total_seconds()) < 2,
                        "summary stream, " + field, "the zip's time, %s UTC" % stamp, got)
    other = os.path.join(scratch, "same-version-other-files.msi")
    subprocess.run([sys.executable, os.path.join(source, "build-support", "release", "build_msi.py"), "--version",
                    version, "--files", os.path.join(scratch, "old-files"), "--epoch", "1700000000", "--out", other],
                   check=True, stdout=subprocess.DEVNULL)
    code, other_code = fields.get("Revision number (UUID)"), summary(other).get("Revision number (UUID)")
    failures.expect(code is not None and code != other_code,
                    "package code of a package of the same version with other files", "not " + str(code),
                    other_code)


def exit_codes(failures, kind, prefix, scratch, launcher, msi, product, baseline):
    """msiexec's whole exit codes for what an administrator meets, with
    nothing installed: a removal of nothing, a package that is missing or
    is none, a per-user install; each leaves the machine as it was."""
    missing = os.path.join(scratch, "nowhere.msi")
    not_a_package = os.path.join(scratch, "not-a-package.msi")
    with open(not_a_package, "wb") as out:
        out.write(b"not a Windows Installer package\r\n")
    cases = [
        ("/x {ProductCode} with nothing installed", ("/x", product, "/qn"), UNKNOWN_PRODUCT),
        ("a package file that is missing (Windows: 1619)", ("/i", windows_path(missing), "/qn"),
         WINE_MISSING_PACKAGE),
        ("a file that is no package (Windows: 1620)", ("/i", windows_path(not_a_package), "/qn"),
         WINE_INVALID_PACKAGE),
        ("a per-user install, MSIINSTALLPERUSER=1", ("/i", windows_path(msi), "ALLUSERS=2", "MSIINSTALLPERUSER=1",
                                                     "/qn"), INSTALL_FAILURE),
        ('a per-user install, ALLUSERS=""', ("/i", windows_path(msi), 'ALLUSERS=""', "/qn"), INSTALL_FAILURE),
    ]
    for label, arguments, wanted in cases:
        code = msiexec_code(kind, prefix, launcher, os.path.join(scratch, "code-%s.log" % slug(label)), *arguments)
        failures.equal("msiexec's whole exit code, " + label, wanted, code)
    compare_state(failures, "after the refused commands", baseline, state(kind, prefix, scratch))


def custom_folder(failures, kind, prefix, scratch, launcher, msi, old_msi, product, wanted_files, old_files,
                  baseline):
    """INSTALLDIR given to the lower version, none to the upgrade: the
    upgrade goes to the same folder, which the entry names; removal by
    product code leaves the machine as it was."""
    custom = os.path.join(prefix, "drive_c", "Tools", "deskpulse")
    default = os.path.join(prefix, "drive_c", KINDS[kind]["program_files"], "deskpulse")
    code = msiexec_code(kind, prefix, launcher, os.path.join(scratch, "custom-old.log"), "/i", windows_path(old_msi),
                        "INSTALLDIR=" + CUSTOM_FOLDER, "/qn")
    failures.equal("msiexec /i the lower version with INSTALLDIR", SUCCESS, code)
    failures.equal("the lower version's files in INSTALLDIR", old_files, folder_sums(custom))
    code = msiexec_code(kind, prefix, launcher, os.path.join(scratch, "custom-upgrade.log"), "/i", windows_path(msi),
                        "/qn")
    failures.equal("msiexec /i the upgrade, no INSTALLDIR", SUCCESS, code)
    failures.equal("files in the recorded INSTALLDIR after the upgrade", wanted_files, folder_sums(custom))
    failures.equal("files in Program Files after the upgrade", {}, folder_sums(default))
    found = entries(kind, prefix, scratch, failures)
    key = UNINSTALL.replace("HKLM", "HKEY_LOCAL_MACHINE") + "\\" + product
    failures.equal("the entry's InstallLocation", CUSTOM_FOLDER + "\\", found.get(key, {}).get("InstallLocation"))
    code = msiexec_code(kind, prefix, launcher, os.path.join(scratch, "custom-remove.log"), "/x", product, "/qn")
    failures.equal("msiexec /x {ProductCode} of the install in INSTALLDIR", SUCCESS, code)
    # The folder above INSTALLDIR is the administrator's, and stays; empty.
    parent = os.path.dirname(custom)
    left = sorted(os.listdir(parent)) if os.path.isdir(parent) else None
    failures.equal("what is left in the folder above INSTALLDIR", [], left)
    if left == []:
        os.rmdir(parent)
    compare_state(failures, "after /x of the install in INSTALLDIR", baseline, state(kind, prefix, scratch))


def moved_folder(failures, kind, prefix, scratch, launcher, msi, old_msi, product, wanted_files, baseline):
    """An upgrade given another INSTALLDIR than the recorded one, as
    winget's --location gives it: the new folder wins over the saved one."""
    first = os.path.join(prefix, "drive_c", "Tools", "deskpulse")
    moved = os.path.join(prefix, "drive_c", "Moved", "deskpulse")
    code = msiexec_code(kind, prefix, launcher, os.path.join(scratch, "moved-old.log"), "/i", windows_path(old_msi),
                        "INSTALLDIR=" + CUSTOM_FOLDER, "/qn")
    failures.equal("msiexec /i the lower version with INSTALLDIR, to be moved", SUCCESS, code)
    code = msiexec_code(kind, prefix, launcher, os.path.join(scratch, "moved-upgrade.log"), "/i", windows_path(msi),
                        "INSTALLDIR=" + MOVED_FOLDER, "/qn")
    failures.equal("msiexec /i the upgrade with another INSTALLDIR", SUCCESS, code)
    failures.equal("files in the upgrade's INSTALLDIR", wanted_files, folder_sums(moved))
    failures.equal("files in the recorded INSTALLDIR after the upgrade to another", {}, folder_sums(first))
    code = msiexec_code(kind, prefix, launcher, os.path.join(scratch, "moved-remove.log"), "/x", product, "/qn")
    failures.equal("msiexec /x {ProductCode} of the moved install", SUCCESS, code)
    for folder in (first, moved):
        parent = os.path.dirname(folder)
        if os.path.isdir(parent) and not os.listdir(parent):
            os.rmdir(parent)
    compare_state(failures, "after /x of the moved install", baseline, state(kind, prefix, scratch))


def running_copy(failures, kind, prefix, scratch, launcher, msi, old_msi, product, installed, wanted_files,
                 old_files, baseline):
    """The upgrade while the installed program runs (deskpulse.exe 15000):
    3010, the old program stays until the next restart (Wine's wineboot -r
    is one), then the new one is in place."""
    code = msiexec_code(kind, prefix, launcher, os.path.join(scratch, "running-old.log"), "/i", windows_path(old_msi),
                        "/qn")
    failures.equal("msiexec /i the lower version, for the running copy", SUCCESS, code)
    program = "C:\\%s\\deskpulse\\deskpulse.exe" % KINDS[kind]["program_files"]
    marker = "DESKPULSE_RUNNING_COPY=%d" % os.getpid()
    name, value = marker.split("=")
    with open(os.path.join(scratch, "running-copy.log"), "wb") as out:
        child = subprocess.Popen(wine_command(kind) + [program, str(RUNNING_DELAY_MS)], stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.STDOUT, env=environment(kind, prefix, **{name: value}))
    try:
        deadline = time.monotonic() + PROCESS_START
        while not wine_processes("deskpulse.exe", WINEPREFIX=prefix, **{name: value}) and time.monotonic() < deadline:
            time.sleep(0.1)
        running = bool(wine_processes("deskpulse.exe", WINEPREFIX=prefix, **{name: value}))
        failures.expect(running, "deskpulse.exe %d running before the upgrade" % RUNNING_DELAY_MS, "running",
                        "running" if running else "not seen in %d s" % PROCESS_START)
        code = msiexec_code(kind, prefix, launcher, os.path.join(scratch, "running-upgrade.log"), "/i",
                            windows_path(msi), "/qn")
        still = bool(wine_processes("deskpulse.exe", WINEPREFIX=prefix, **{name: value}))
        failures.equal("msiexec's whole exit code, the upgrade over the running program", REBOOT_REQUIRED, code)
        failures.expect(still, "deskpulse.exe %d still running when the upgrade ended" % RUNNING_DELAY_MS,
                        "running (else the upgrade did not meet a running copy)", "running" if still else "ended")
        sums = folder_sums(installed)
        failures.equal("the program in place until the restart", old_files["deskpulse.exe"],
                       sums.get("deskpulse.exe"))
        pending = registry(kind, prefix, scratch, "64" if kind == "win64" else "32", SESSION_MANAGER)
        renames = " ".join(values.get("PendingFileRenameOperations", "") for values in pending.values())
        failures.expect("deskpulse.exe" in renames.lower(), "PendingFileRenameOperations", "the program's swap",
                        renames or "none")
    finally:
        try:
            child.wait(timeout=RUNNING_DELAY_MS / 1000 + RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    wine_step(kind, prefix, os.path.join(scratch, "restart.log"), "wineboot", "-r")
    failures.equal("the release's files after the restart", wanted_files, folder_sums(installed))
    code = msiexec_code(kind, prefix, launcher, os.path.join(scratch, "running-remove.log"), "/x", product, "/qn")
    failures.equal("msiexec /x {ProductCode} after the restart", SUCCESS, code)
    compare_state(failures, "after /x of the upgrade that needed a restart", baseline, state(kind, prefix, scratch))


def folder_sums(folder):
    return {name: sha256(os.path.join(folder, name)) for name in sorted(os.listdir(folder))} \
        if os.path.isdir(folder) else {}



if __name__ == "__main__":
    sys.exit(main())
