#!/usr/bin/python3
"""Checks tests/support/fetch-desk-cpl.sh without the network.

Each case runs the script with its cache, its temporary folder and the apt
folder it reads sources from (DESKPULSE_APT_ETC) all in a scratch folder. A
small signed repository on disk (file: URIs) stands in for Debian: its
libwine:i386 package holds a made-up desk.cpl, or lacks it, or the repository
lacks the package. Needs gpg, gpgv and dpkg-deb.

  /usr/bin/python3 tests/support/fetch_desk_cpl_test.py [--online]

--online also fetches the real package from the machine's own Debian source
(about 10 MB of index and a 104 MB package) into a scratch cache.

Prints each failed check with what it wanted and what it got, and exits
non-zero when any failed.
"""

import email.utils
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import checks

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "tests", "support", "fetch-desk-cpl.sh")
MEMBER = "usr/lib/i386-linux-gnu/wine/i386-windows/desk.cpl"
APPLET = b"MZ\x90\x00 a made-up applet for the fetch checks\n"
NOWHERE = "file:/nonexistent/debian"

tally = checks.Tally()
equal = tally.equal


def codename():
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    return ""


class Scratch:
    """A folder for one case: cache, temporary folder, apt sources."""

    def __init__(self, top, name):
        self.dir = os.path.join(top, name)
        self.cache = os.path.join(self.dir, "cache")
        self.tmp = os.path.join(self.dir, "tmp")
        self.etc = os.path.join(self.dir, "etc")
        for d in (self.tmp, os.path.join(self.etc, "sources.list.d")):
            os.makedirs(d)
        self.dest = os.path.join(self.cache, "desk-cpl")

    def write(self, relative, text):
        path = os.path.join(self.etc, relative)
        with open(path, "w") as f:
            f.write(text)

    def run(self, *args, **env):
        full = dict(os.environ, DESKPULSE_CACHE=self.cache, TMPDIR=self.tmp, DESKPULSE_APT_ETC=self.etc)
        full.pop("DESKPULSE_DEBIAN_URI", None)
        full.update(env)
        return subprocess.run(["sh", SCRIPT] + list(args), env=full, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)

    def leftovers(self):
        """What a run must not leave: its temporary folder, a half-filled cache."""
        left = sorted(os.listdir(self.tmp))
        if os.path.isdir(self.cache):
            left += sorted(n for n in os.listdir(self.cache) if n != "desk-cpl")
        return left


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def mtime(path):
    try:
        return os.stat(path).st_mtime_ns
    except OSError:
        return None


def run_quietly(*command, **kwargs):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, **kwargs)


def make_repository(top, name, gnupg, packages):
    """A signed repository with dists/trixie/main/binary-i386: `packages` is a
    list of (name, version, files) with files a dict of path -> bytes."""
    repo = os.path.join(top, name)
    pool = os.path.join(repo, "pool")
    index_dir = os.path.join(repo, "dists", "trixie", "main", "binary-i386")
    os.makedirs(pool)
    os.makedirs(index_dir)
    stanzas = []
    for package, version, files in packages:
        tree = os.path.join(top, "tree-%s-%s" % (name, package))
        os.makedirs(os.path.join(tree, "DEBIAN"))
        with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
            f.write("Package: %s\nVersion: %s\nArchitecture: i386\nMaintainer: nobody <nobody@invalid>\n"
                    "Description: a package for the fetch checks\n" % (package, version))
        for path, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
            with open(os.path.join(tree, path), "wb") as f:
                f.write(data)
        deb = "%s_%s_i386.deb" % (package, version)
        run_quietly("dpkg-deb", "-Zgzip", "--root-owner-group", "--build", tree, os.path.join(pool, deb))
        data = read(os.path.join(pool, deb))
        stanzas.append("Package: %s\nVersion: %s\nArchitecture: i386\nMaintainer: nobody <nobody@invalid>\n"
                       "Filename: pool/%s\nSize: %d\nSHA256: %s\nDescription: a package for the fetch checks\n"
                       % (package, version, deb, len(data), hashlib.sha256(data).hexdigest()))
    index = "\n".join(stanzas).encode()
    with open(os.path.join(index_dir, "Packages"), "wb") as f:
        f.write(index)
    release = os.path.join(repo, "dists", "trixie", "Release")
    with open(release, "w") as f:
        f.write("Suite: trixie\nCodename: trixie\nDate: %s\nArchitectures: i386\nComponents: main\n"
                "SHA256:\n %s %d main/binary-i386/Packages\n"
                % (email.utils.formatdate(time.time() - 60, usegmt=True),
                   hashlib.sha256(index).hexdigest(), len(index)))
    run_quietly("gpg", "--batch", "--yes", "--clearsign", "-o", os.path.join(os.path.dirname(release), "InRelease"),
                release, env=dict(os.environ, GNUPGHOME=gnupg))
    return "file:" + repo


def main():
    online = "--online" in sys.argv[1:]
    me = codename()
    top = tempfile.mkdtemp(prefix="fetch-desk-cpl-test.")
    # As root, apt reads the repository and writes its downloads as _apt.
    os.chmod(top, 0o755)
    try:
        cases(top, me)
        if online:
            online_case(top)
    finally:
        shutil.rmtree(top)
    return tally.end()


def cases(top, me):
    gnupg = os.path.join(top, "gnupg")
    os.mkdir(gnupg, 0o700)
    run_quietly("gpg", "--batch", "--passphrase", "", "--quick-gen-key", "fetch checks <nobody@invalid>",
                "ed25519", "sign", "never", env=dict(os.environ, GNUPGHOME=gnupg))
    key = os.path.join(top, "key.gpg")
    with open(key, "wb") as f:
        f.write(subprocess.run(["gpg", "--export"], env=dict(os.environ, GNUPGHOME=gnupg),
                               capture_output=True, check=True).stdout)
    os.chmod(key, 0o644)

    good = make_repository(top, "good", gnupg, [("libwine", "10.0~test-1", {MEMBER: APPLET})])
    empty = make_repository(top, "empty", gnupg, [("libwine", "10.0~test-2", {"usr/share/doc/libwine/x": b"x"})])
    other = make_repository(top, "other", gnupg, [("wine", "10.0~test-3", {MEMBER: APPLET})])
    source = ("Types: deb\nURIs: %s\nSuites: " + me + "\nComponents: main\nSigned-By: " + key + "\n")

    # Paths: deterministic, printed alone on stdout.
    for what, env, wanted in [
        ("DESKPULSE_CACHE", dict(DESKPULSE_CACHE="/c/d"), "/c/d/desk-cpl/desk.cpl"),
        ("XDG_CACHE_HOME", dict(DESKPULSE_CACHE="", XDG_CACHE_HOME="/x"), "/x/deskpulse/desk-cpl/desk.cpl"),
        ("HOME", dict(DESKPULSE_CACHE="", XDG_CACHE_HOME="", HOME="/h"), "/h/.cache/deskpulse/desk-cpl/desk.cpl"),
    ]:
        s = Scratch(top, "path-" + what)
        r = s.run("--print-path", **env)
        equal("--print-path with " + what, (0, wanted + "\n"), (r.returncode, r.stdout))
    r = Scratch(top, "usage").run("--fetch")
    equal("an unknown option", 2, r.returncode)

    # A cold fetch fills the cache, removes the package, and prints the path.
    s = Scratch(top, "cold")
    s.write("sources.list.d/debian.sources", source % good)
    r = s.run()
    equal("cold fetch: status and stdout", (0, s.dest + "/desk.cpl\n"), (r.returncode, r.stdout))
    equal("cold fetch: the applet", APPLET, read(s.dest + "/desk.cpl"))
    equal("cold fetch: VERSION", b"10.0~test-1\n", read(s.dest + "/VERSION"))
    equal("cold fetch: SHA256SUMS", ("%s  desk.cpl\n" % hashlib.sha256(APPLET).hexdigest()).encode(),
          read(s.dest + "/SHA256SUMS"))
    equal("cold fetch: nothing left", [], s.leftovers())

    # Warm: a cache that verifies is used as it is, with no source at all.
    stamp = mtime(s.dest + "/desk.cpl")
    r = s.run(DESKPULSE_DEBIAN_URI=NOWHERE)
    equal("warm: status, stdout, stderr", (0, s.dest + "/desk.cpl\n", ""), (r.returncode, r.stdout, r.stderr))
    equal("warm: the applet untouched", (True, stamp), (stamp is not None, mtime(s.dest + "/desk.cpl")))

    # A cache that no longer verifies is fetched again, and only replaced whole.
    for what, spoil in [
        ("a changed applet", lambda d: open(d + "/desk.cpl", "ab").write(b"x")),
        ("no VERSION", lambda d: os.remove(d + "/VERSION")),
        ("an empty SHA256SUMS", lambda d: open(d + "/SHA256SUMS", "w").close()),
        ("no applet", lambda d: os.remove(d + "/desk.cpl")),
    ]:
        spoil(s.dest)
        r = s.run(DESKPULSE_DEBIAN_URI=NOWHERE)
        equal(what + ", offline: fails naming the index",
              (1, "", True), (r.returncode, r.stdout, "could not read Debian trixie's index" in r.stderr))
        equal(what + ", offline: nothing left", [], s.leftovers())
        r = s.run()
        equal(what + ": fetched again", (0, APPLET, b"10.0~test-1\n"),
              (r.returncode, read(s.dest + "/desk.cpl"), read(s.dest + "/VERSION")))

    # Failures name what could not be had and leave no cache behind. A refused
    # connection is only a warning to apt-get update, which then exits 0.
    no_retries = os.path.join(top, "no-retries.conf")
    with open(no_retries, "w") as f:
        f.write('Acquire::Retries "0";\n')
    refused = "http://127.0.0.1:9/refused"
    for what, uri, env, message in [
        ("no index", NOWHERE, {}, "could not read Debian trixie's index (main, i386) from " + NOWHERE),
        ("a refused connection", refused, dict(APT_CONFIG=no_retries),
         "could not read Debian trixie's index (main, i386) from " + refused),
        ("no package", other, {}, "could not download the package libwine:i386 from Debian trixie"),
        ("no file in the package", empty, {}, "the package libwine:i386 10.0~test-2 holds no file " + MEMBER),
    ]:
        s = Scratch(top, "fail-" + what.replace(" ", "-"))
        s.write("sources.list.d/debian.sources", source % uri)
        r = s.run(**env)
        equal(what + ": status and stdout", (1, ""), (r.returncode, r.stdout))
        last = r.stderr.rstrip("\n").rsplit("\n", 1)[-1]
        equal(what + ": the message", True, last.startswith("fetch-desk-cpl: " + message))
        if not last.startswith("fetch-desk-cpl: " + message):
            print("  stderr was:\n" + r.stderr)
        equal(what + ": no cache", False, os.path.exists(s.dest))
        equal(what + ": nothing left", [], s.leftovers())

    # Which source is the machine's first Debian one. Each names a missing
    # file: URI, so the run stops at the index and its message shows the pick.
    nowhere = lambda n: "file:/nonexistent/%d" % n  # noqa: E731
    for what, files, wanted in [
        ("security first, then the release",
         {"sources.list.d/debian.sources":
          "Types: deb\nURIs: %s\nSuites: %s-security\nComponents: main\nSigned-By: /k/s.gpg\n\n"
          "Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\nSigned-By: /k/d.gpg\n"
          % (nowhere(1), me, nowhere(2), me, me)},
         (nowhere(2), "/k/d.gpg")),
        ("one-line sources.list with options",
         {"sources.list": "# deb %s %s main\ndeb-src %s %s main\ndeb [ arch=amd64 signed-by=/k/l.gpg ] %s %s main contrib\n"
          % (nowhere(1), me, nowhere(2), me, nowhere(3), me)},
         (nowhere(3), "/k/l.gpg")),
        ("fingerprints for Signed-By",
         {"sources.list.d/debian.sources":
          "Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: 0123ABCD 4567EF01\n" % (nowhere(9), me)},
         (nowhere(9), "0123ABCD 4567EF01")),
        ("a disabled stanza, another vendor's component, a .disabled file",
         {"sources.list.d/a.sources":
          "Enabled: no\nTypes: deb\nURIs: %s\nSuites: %s\nComponents: main\n\n"
          "Types: deb\nURIs: %s\nSuites: %s\nComponents: stable\n" % (nowhere(1), me, nowhere(2), me),
          "sources.list.d/b.list.disabled": "deb %s %s main\n" % (nowhere(3), me),
          "sources.list.d/c.list": "deb %s %s main\n" % (nowhere(4), me)},
         (nowhere(4), None)),
        ("an inline key block is left to apt",
         {"sources.list.d/debian.sources":
          "Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n"
          % (nowhere(5), me)},
         (nowhere(5), None)),
        ("sources.list before sources.list.d",
         {"sources.list": "deb %s %s main\n" % (nowhere(6), me),
          "sources.list.d/a.list": "deb %s %s main\n" % (nowhere(7), me)},
         (nowhere(6), None)),
    ]:
        s = Scratch(top, "pick-%d" % abs(hash(what)))
        for name, text in files.items():
            s.write(name, text)
        r = s.run()
        first = r.stderr.split("\n", 1)[0]
        key = "(key: %s)" % (wanted[1] or "any that apt trusts")
        equal("source: " + what, "fetch-desk-cpl: reading Debian trixie's index from %s %s" % (wanted[0], key), first)
        r = s.run("--print-source")
        equal("source, printed: " + what, (0, "%s\t%s\n" % (wanted[0], wanted[1] or "")), (r.returncode, r.stdout))

    s = Scratch(top, "pick-none")
    s.write("sources.list.d/x.sources", "Types: deb\nURIs: %s\nSuites: nodistro\nComponents: main\n" % nowhere(8))
    r = s.run()
    equal("no Debian source: status, and the message names the index",
          (1, True), (r.returncode, "no Debian source" in r.stderr and "Debian trixie's index" in r.stderr))


def online_case(top):
    """The real package, from the machine's own sources."""
    s = Scratch(top, "online")
    start = time.monotonic()
    r = s.run(DESKPULSE_APT_ETC="/etc/apt")
    cold = time.monotonic() - start
    equal("online: status and stdout", (0, s.dest + "/desk.cpl\n"), (r.returncode, r.stdout))
    if r.returncode:
        print(r.stderr)
        return
    applet = read(s.dest + "/desk.cpl")
    equal("online: a PE image", b"MZ", applet[:2])
    equal("online: SHA256SUMS matches", ("%s  desk.cpl\n" % hashlib.sha256(applet).hexdigest()).encode(),
          read(s.dest + "/SHA256SUMS"))
    equal("online: nothing left", [], s.leftovers())
    start = time.monotonic()
    r = s.run(DESKPULSE_APT_ETC="/etc/apt", DESKPULSE_DEBIAN_URI=NOWHERE)
    warm = time.monotonic() - start
    equal("online: warm run offline", 0, r.returncode)
    print("online: %s %d bytes; cold %.1f s, warm %.3f s"
          % (read(s.dest + "/VERSION").decode().strip(), len(applet), cold, warm))


if __name__ == "__main__":
    sys.exit(main())
