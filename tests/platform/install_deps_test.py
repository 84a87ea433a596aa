#!/usr/bin/python3
"""Checks build-support/install-deps.sh's choice of packages by release.

Each case gives the script an os-release of its own (DESKPULSE_OS_RELEASE)
and a PATH whose dpkg-query, dpkg, apt-get and sudo are small recorders: the
machine's packages are never touched. dpkg-query answers "installed" for
every package but those named in STUB_MISSING, dpkg names the foreign
architectures in STUB_FOREIGN (one a line), and every call is written to the
case's log.

For each Debian release: nothing installed when all is there, the other
release's clang runtime never asked about; a missing package installed
alone, after `dpkg --add-architecture i386` whenever dpkg names no i386
among its foreign architectures; any other system refused, naming the two.

  /usr/bin/python3 tests/platform/install_deps_test.py

Prints each failed check with what it wanted and what it got, and exits
non-zero when any failed.
"""

import os
import subprocess
import sys
import tempfile

import checks

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "build-support", "install-deps.sh")
SUPPORTED = "Debian 12 (bookworm) and Debian 13 (trixie)"

# The runtime of each release's clang, as Debian names it: clang 14 on
# Debian 12, clang 19 on Debian 13, which has no libclang-rt-14-dev.
CLANG_RUNTIME = {"bookworm": "libclang-rt-14-dev", "trixie": "libclang-rt-19-dev"}

STUB = """#!/bin/sh
printf "%%s\\n" "%(name)s $*" >>"$STUB_LOG"
%(body)s
"""
STUBS = {
    "dpkg-query": 'for p in $STUB_MISSING; do [ "$p" = "$3" ] && exit 1; done\n'
                  'echo "install ok installed"',
    "dpkg": '[ "$1" != --print-foreign-architectures ] || [ -z "$STUB_FOREIGN" ] || echo "$STUB_FOREIGN"\n'
            'exit 0',
    "apt-get": "exit 0",
    "sudo": 'exec "$@"',
}

tally = checks.Tally()
equal = tally.equal


def make_stubs(folder):
    os.makedirs(folder)
    for name, body in STUBS.items():
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(STUB % {"name": name, "body": body})
        os.chmod(path, 0o755)


def run(top, name, os_release, args=(), missing="", foreign="i386"):
    """Runs the script; gives (status, stdout, stderr, the stubs' calls)."""
    case = os.path.join(top, name)
    os.makedirs(case)
    release = os.path.join(case, "os-release")
    with open(release, "w") as f:
        f.write(os_release)
    log = os.path.join(case, "calls")
    open(log, "w").close()
    env = dict(os.environ, PATH=os.path.join(top, "stubs") + ":/usr/bin:/bin", DESKPULSE_OS_RELEASE=release,
               STUB_LOG=log, STUB_MISSING=missing, STUB_FOREIGN=foreign)
    r = subprocess.run(["sh", SCRIPT] + list(args), env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       text=True)
    with open(log) as f:
        calls = f.read().splitlines()
    return r.returncode, r.stdout, r.stderr, calls


def debian(version, codename):
    return ('PRETTY_NAME="Debian GNU/Linux %s (%s)"\nNAME="Debian GNU/Linux"\nVERSION_ID="%s"\n'
            'VERSION_CODENAME=%s\nID=debian\n' % (version, codename, version, codename))


def queried(calls):
    """The packages dpkg-query was asked about."""
    return {c.split()[-1] for c in calls if c.startswith("dpkg-query ")}


def main():
    with tempfile.TemporaryDirectory(prefix="install-deps-test.") as top:
        make_stubs(os.path.join(top, "stubs"))

        # A supported release with everything installed: its own clang
        # runtime is asked about, the other release's is not, and apt is
        # never called.
        for version, codename in (("12", "bookworm"), ("13", "trixie")):
            other = [c for c in CLANG_RUNTIME if c != codename][0]
            status, out, err, calls = run(top, "all-" + codename, debian(version, codename))
            asked = queried(calls)
            what = "Debian %s, all installed" % version
            equal(what + ": status and output", (0, "", ""), (status, out, err))
            equal(what + ": its clang runtime asked about", True, CLANG_RUNTIME[codename] in asked)
            equal(what + ": the other's not", False, CLANG_RUNTIME[other] in asked)
            equal(what + ": wine32 and git asked about", True, {"wine32:i386", "git"} <= asked)
            equal(what + ": apt-get not called", [], [c for c in calls if c.startswith("apt-get")])

            # One package missing: apt installs that one alone, after dpkg
            # has been told of the i386 architecture when it knew none or
            # only another (wine32:i386 is not found otherwise).
            missing = CLANG_RUNTIME[codename]
            install = ["apt-get update -q", "apt-get install -y -q " + missing]
            for n, (foreign, wanted) in enumerate([
                ("i386", install),
                ("armhf\ni386", install),
                ("", ["dpkg --add-architecture i386"] + install),
                ("armhf", ["dpkg --add-architecture i386"] + install),
                ("i386x", ["dpkg --add-architecture i386"] + install),
            ]):
                status, out, err, calls = run(top, "missing-%s-%d" % (codename, n), debian(version, codename),
                                              missing=missing, foreign=foreign)
                what = "Debian %s, %s missing, foreign architectures %r" % (version, missing, foreign.split())
                equal(what + ": status", 0, status)
                equal(what + ": dpkg's and apt-get's changes, in order", wanted,
                      [c for c in calls if c.startswith(("apt-get", "dpkg --add"))])

        # Any other system is refused before a package is looked at, with a
        # message that names it and the supported releases.
        for n, (what, text, named) in enumerate([
            ("Debian 11", debian("11", "bullseye"), "Debian GNU/Linux 11 (bullseye)"),
            ("Debian testing", 'PRETTY_NAME="Debian GNU/Linux forky/sid"\nVERSION_CODENAME=forky\nID=debian\n',
             "Debian GNU/Linux forky/sid"),
            ("Debian unstable, no codename", 'PRETTY_NAME="Debian GNU/Linux trixie/sid"\nID=debian\n',
             "Debian GNU/Linux trixie/sid"),
            ("Ubuntu 24.04 (its codename is not Debian's)",
             'PRETTY_NAME="Ubuntu 24.04.1 LTS"\nID=ubuntu\nID_LIKE=debian\nVERSION_CODENAME=noble\n',
             "Ubuntu 24.04.1 LTS"),
            ("Ubuntu that says bookworm", 'PRETTY_NAME="Not Debian"\nID=ubuntu\nVERSION_CODENAME=bookworm\n',
             "Not Debian"),
        ]):
            status, out, err, calls = run(top, "refused-%d" % n, text)
            equal(what + ": status, output and no package looked at", (1, "", []), (status, out, calls))
            wanted = "install-deps: %s is not supported: deskpulse builds and is tested on %s\n" % (named, SUPPORTED)
            equal(what + ": the message", wanted, err)

        # --list prints one release's packages without looking at the machine.
        for codename, runtime in CLANG_RUNTIME.items():
            status, out, err, calls = run(top, "list-" + codename, "ID=ubuntu\n", ["--list", codename])
            listed = out.splitlines()
            equal("--list %s: status and calls" % codename, (0, []), (status, calls))
            equal("--list %s: its clang runtime, once" % codename, 1, listed.count(runtime))
            equal("--list %s: one package a line, each once" % codename, len(set(listed)), len(listed))
        status, out, err, _ = run(top, "list-other", "", ["--list", "bullseye"])
        equal("--list bullseye: refused, naming the supported ones",
              (1, "", "install-deps: no package list for 'bullseye': supported are %s\n" % SUPPORTED),
              (status, out, err))
        equal("an unknown option: usage", 2, run(top, "usage", "", ["--all"])[0])
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
