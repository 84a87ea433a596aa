#!/usr/bin/python3
"""Checks that tools/debian13.sh brings a cached Debian 13 root's packages up
to date whenever install-deps.sh's list differs from the one the cache
records, and never else, without a root, root's rights or the network.

The script is copied into a scratch checkout with the real install-deps.sh;
its cache (DESKPULSE_CACHE) holds a root that is only a bin/sh, and the list
each case writes into the cache's state. PATH gives it stand-ins for what
would need root: id says 0, mount and umount do nothing, and unshare, which
starts every command in the root, writes the command to a calls file and
exits with the status the case gives the install (0 for the command). The
schemas' fetch is a stand-in that names an empty folder. For each case: the
status, the message, the commands run in the root in order, and the list the
cache records after.

  PYTHONPATH=tests/support /usr/bin/python3 tests/platform/debian13_packages_test.py
"""

import collections
import os
import shutil
import subprocess
import sys
import tempfile

import checks

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_LIMIT_S = 60.0  # s for one run: a few stand-ins and install-deps.sh --list
BRINGING = "bringing the root's packages up to date"
INSTALL = "sh build-support/install-deps.sh"  # what the install in the root runs

STAND_INS = {
    "id": '[ "$1" = -u ] && { echo 0; exit 0; }\nexec /usr/bin/id "$@"',
    "mount": "exit 0",
    "umount": "exit 0",
    "unshare": 'printf "%s\\n" "$*" >>"$STAND_IN_CALLS"\n'
               'case "$*" in *"' + INSTALL + '"*) exit "$STAND_IN_INSTALL_STATUS" ;; esac\nexit 0',
    "chroot": 'echo "chroot called: $*" >&2\nexit 99',
    "debootstrap": 'echo "debootstrap called: $*" >&2\nexit 99',
}

Case = collections.namedtuple("Case", "name cached install_status status brought")
# cached: what the case writes as the cache's list (None: no list), from the
# list install-deps.sh gives; install_status: the install's in the root;
# brought: whether the packages are to be brought up to date.
CASES = [
    Case("the list cached is install-deps.sh's", lambda wanted: wanted, 0, 0, False),
    Case("a package added to install-deps.sh", lambda wanted: "\n".join(wanted.split("\n")[:-2]) + "\n", 0, 0, True),
    Case("a package removed from install-deps.sh", lambda wanted: wanted + "cowsay\n", 0, 0, True),
    Case("one package another", lambda wanted: wanted.replace("\nwine\n", "\nwine-stable\n"), 0, 0, True),
    Case("an empty list cached", lambda wanted: "", 0, 0, True),
    Case("no list cached", None, 0, 0, True),
    Case("another list, the install in the root fails", lambda wanted: "make\n", 100, 1, True),
]


def write_script(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def make_checkout(folder):
    """The script and install-deps.sh as they are, the schemas' fetch a stand-in."""
    for name in ("tools/debian13.sh", "build-support/install-deps.sh"):
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        shutil.copy(os.path.join(ROOT, name), os.path.join(folder, name))
    schemas = os.path.join(folder, "schemas")
    os.makedirs(schemas)
    write_script(os.path.join(folder, "tests", "support", "fetch-cyclonedx-schema.sh"),
                 "#!/bin/sh\necho %s\n" % schemas)


def make_cache(cache):
    """A cache whose root passes for a made one: an executable bin/sh."""
    shell = os.path.join(cache, "debian13", "root", "bin", "sh")
    write_script(shell, "#!/bin/sh\nexit 99\n")
    return os.path.join(cache, "debian13", "packages")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def main():
    tally = checks.Tally()
    wanted = subprocess.run(["sh", os.path.join(ROOT, "build-support", "install-deps.sh"), "--list", "trixie"],
                            capture_output=True, text=True, check=True).stdout
    top = tempfile.mkdtemp(prefix="debian13-packages-test.")
    try:
        stand_ins = os.path.join(top, "stand-ins")
        for name, body in STAND_INS.items():
            write_script(os.path.join(stand_ins, name), "#!/bin/sh\n" + body + "\n")
        for n, case in enumerate(CASES):
            what = case.name + ": "
            folder = os.path.join(top, "case-%d" % n)
            checkout = os.path.join(folder, "checkout")
            make_checkout(checkout)
            listed = make_cache(os.path.join(folder, "cache"))
            cached = case.cached(wanted) if case.cached else None
            if cached is not None:
                with open(listed, "w") as f:
                    f.write(cached)
            calls = os.path.join(folder, "calls")
            env = dict(os.environ, PATH=stand_ins + ":/usr/bin:/bin", DESKPULSE_CACHE=os.path.join(folder, "cache"),
                       STAND_IN_CALLS=calls, STAND_IN_INSTALL_STATUS=str(case.install_status))
            try:
                run = subprocess.run(["sh", os.path.join(checkout, "tools", "debian13.sh"), "true"], env=env,
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RUN_LIMIT_S)
                status, err = run.returncode, run.stderr
            except subprocess.TimeoutExpired:
                status, err = "still running after %.0f s" % RUN_LIMIT_S, ""
            failed_before = tally.failed
            if cached is not None:
                tally.equal(what + "the case's list differs from install-deps.sh's", case.brought, cached != wanted)
            tally.equal(what + "status", case.status, status)
            tally.equal(what + "says it brings the packages up to date", case.brought, BRINGING in err)
            ran = ["install" if INSTALL in line else line.rsplit(" ", 1)[-1]
                   for line in (read(calls) or "").splitlines()]
            tally.equal(what + "run in the root, in order",
                        (["install"] if case.brought else []) + ([] if case.status else ["true"]), ran)
            # A failed install leaves the old list, so that the next run tries again.
            tally.equal(what + "the list the cache records after",
                        "the list given" if case.status == 0 else "as before",
                        {cached: "as before", wanted: "the list given"}.get(read(listed), "another"))
            if case.status:
                tally.equal(what + "says the install failed", True, "installing the packages in the root failed" in err)
            if tally.failed > failed_before:
                print("--- %sdebian13.sh printed on its standard error:\n%s" % (what, err))
    finally:
        shutil.rmtree(top, ignore_errors=True)
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
