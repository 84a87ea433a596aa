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
               removal line and its UpgradeCode
  downgrade    the lower version over the higher: refused with 1603, the
               registry and the files as before
  removal      msiexec /x {ProductCode}, and (after a new install) /x X.msi:
               the registry and the files as before the first install

Wine runs go to files (a pipe would hang them), headless, with the tree's
Wine settings (tests/support/wine.sh env) for the prefix and kind at hand,
and a WINEDEBUG of its own for the one traced run. Each mode ends with the
tally.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import time

import checks
import program_facts
import wine_trace
import users_readme
from harness import release_files, windows_path, wine_settings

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

# What differs between prefixes of the two kinds, as Windows itself has it.
KINDS = {
    "win32": {"wine": "wine", "server": None, "program_files": "Program Files",
              "system": "system32"},
    "win64": {"wine": "/usr/lib/wine/wine64", "server": "/usr/lib/wine/wineserver64",
              "program_files": "Program Files (x86)", "system": "syswow64"},
}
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
# Wine writes the host's network adapters under this key (in each registry
# view) whenever a program
# asks for them: the host's, not the package's; left out of the comparisons.
NETWORK_CARDS = "\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards"



def environment(kind, prefix, **extra):
    """The tree's Wine settings for prefix, with this kind of Windows."""
    env = dict(os.environ, **wine_settings(prefix))
    env["WINEARCH"] = kind
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    settings = KINDS[kind]
    if settings["server"]:
        env["WINESERVER"] = settings["server"]
        env["WINELOADER"] = settings["wine"]
    env.update(extra)
    return env


def wine(kind, prefix, log, *arguments, **extra):
    """Runs one Windows command; gives its Unix status and the seconds it took."""
    began = time.monotonic()
    with open(log, "wb") as out:
        status = subprocess.run([KINDS[kind]["wine"]] + list(arguments), stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, env=environment(kind, prefix, **extra),
                                timeout=RUN_TIMEOUT).returncode
    return status, time.monotonic() - began


def prefix_up(kind, prefix, desk_cpl):
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(prefix)
    env = environment(kind, prefix)
    server = KINDS[kind]["server"] or "wineserver"
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    subprocess.run([server, "-p"], check=True, **quiet)
    subprocess.run([KINDS[kind]["wine"], "wineboot", "-i"], check=True, timeout=120, **quiet)
    # Making the prefix leaves two service managers running (the first start's
    # and the one of the set-up's restart); a service that the second starts
    # then waits 10 s and fails, and every msiexec that starts Wine's desktop
    # waits with it. A new wineserver with the finished prefix has one.
    subprocess.run([server, "-k"], **quiet)
    subprocess.run([server, "-w"], timeout=60, **quiet)
    subprocess.run([server, "-p"], check=True, **quiet)
    subprocess.run([KINDS[kind]["wine"], "wineboot"], check=True, timeout=120, **quiet)
    windows = os.path.join(prefix, "drive_c", "windows")
    tally = checks.Tally()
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


def sha256(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def read_text(path):
    with open(path, "rb") as data:
        raw = data.read()
    if raw.startswith(b"\xff\xfe"):
        return raw[2:].decode("utf-16-le")
    return raw.decode("utf-8", "replace")


def registry(kind, prefix, scratch, view, key=UNINSTALL):
    """reg query KEY /s in one registry view, as {key: {value: data}}."""
    log = os.path.join(scratch, "query.txt")
    wine(kind, prefix, log, "reg", "query", key, "/s", "/reg:" + view)
    keys, current = {}, None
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


def state(kind, prefix, scratch):
    """What an install may change: HKLM\\Software in each view, and every file
    of drive C with its SHA-256, but for Wine's scratch folders."""
    views = ["32", "64"] if kind == "win64" else ["32"]
    exports = {}
    for view in views:
        out = os.path.join(scratch, "export-%s.reg" % view)
        if os.path.exists(out):
            os.remove(out)
        wine(kind, prefix, os.path.join(scratch, "export.log"), "reg", "export", "HKLM\\Software",
             windows_path(out), "/y", "/reg:" + view)
        exports[view] = registry_keys(read_text(out))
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
        failures.expect(not (gone or came or changed), "%s: HKLM\\Software, %s-bit view" % (what, view), "as before",
                       "keys gone %s, new %s, changed %s" % (gone, came, changed) if gone or came or changed
                       else "as before")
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
    env = dict(os.environ, DESKPULSE_TREE=build, DESKPULSE_DIST_DIR=release)
    env.pop("SIGN_PKCS12", None)
    subprocess.run(["sh", os.path.join(source, "build-support", "dist.sh")], env=env, check=True,
                   stdout=subprocess.DEVNULL)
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
    failures.equal("the README's removal line, msiexec /x {ProductCode} /qn", [product],
                   users_readme.removal_codes(readme))
    failures.equal("the README's upgrade code", [msi_property(msi, "UpgradeCode")], users_readme.upgrade_codes(readme))

    baseline = state(kind, prefix, scratch)
    # A fresh install, its entry and its program.
    status = msiexec("install", "/i", windows_path(msi), "/qn", "/l*v", windows_path(os.path.join(scratch, "install-verbose.log")))
    failures.expect(status == 0, "msiexec /i /qn", 0, status)
    failures.expect(installed_sums() == wanted_files, "installed files in C:\\%s\\deskpulse" % folder,
                   wanted_files, installed_sums())
    found = entries(kind, prefix, scratch, failures)
    key = UNINSTALL.replace("HKLM", "HKEY_LOCAL_MACHINE") + "\\" + product
    values = found.get(key, {})
    wanted_values = {"DisplayName": "deskpulse", "DisplayVersion": version, "Publisher": "deskpulse",
                     "UninstallString": "MsiExec.exe /X" + product}
    got_values = {name: values.get(name) for name in wanted_values}
    failures.expect(list(found) == [key] and got_values == wanted_values, "uninstall entry",
                   {key: wanted_values}, {name: {k: v.get(k) for k in wanted_values} for name, v in found.items()})
    link = values.get("URLInfoAbout", "")
    failures.expect(link.startswith("https://"), "uninstall entry's link", "an https address", link)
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

    print("times (s): " + ", ".join("%s %.2f" % timing for timing in timings))
    return failures.end()


if __name__ == "__main__":
    sys.exit(main())
