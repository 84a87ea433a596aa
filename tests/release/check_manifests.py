#!/usr/bin/python3
"""The publishing check of the manifests, build-support/release/publish_check.py,
on releases that dist.sh makes and on copies with a fault each.

    check_manifests.py SOURCE_DIR BUILD_DIR SCRATCH_DIR

Makes releases with build-support/dist.sh into SCRATCH_DIR: one with
RELEASE_URL set in the layout docs/release.md gives (a folder per version),
which must pass; one without, which must pass only with the placeholder
allowed; one under a GitHub release, one an address one level below the
host, one with RELEASE_HOMEPAGE, each with the homepage and checkver that
layout gives; the manifests made with TZ=Pacific/Kiritimati late in a UTC
day, with the UTC date. dist.sh must refuse a RELEASE_URL that names no
version and a RELEASE_HOMEPAGE under .../releases/download. Copies of the
first release with one fault each (a hash, a version that YAML reads as a
number, a missing field, a homepage or hash address that cannot be; for
winget the MSI's ProductCode and UpgradeCode swapped, Scope user, no
location switch, a ReleaseDate of another day, a Publisher other than the
MSI's Manufacturer; for Scoop a bin that is no file of the zip, autoupdate
without $version, its hash beside the zip) must be refused for that fault.
publish_check.py run by its path, as docs/release.md writes it, passes the
first release and refuses the placeholder with status 1. Scoop's checkver
rules (fetch the url, apply the regex, the first match unless reverse),
applied to a tree of two versions served on 127.0.0.1 in the documented
layout, find the newer, and its autoupdate the newer's address and hash.

No package registry here serves winget's or Scoop's JSON schemas, so the
fields those schemas require are written out in publish_check.py, and the
wanted values of each layout here, by hand.
"""
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import urllib.request

import checks
import release_maker
import yaml

sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "build-support",
                                "release"))
import publish_check  # noqa: E402
from digests import sha256  # noqa: E402

# The address of a published release's folder, without its version.
DOWNLOADS = "https://downloads.example.com/deskpulse"
# 23:30 UTC on 2024-03-09: already 2024-03-10 in Kiritimati (UTC+14).
LATE_IN_A_UTC_DAY = 1710027000
LATE_UTC_DATE = "2024-03-09"
# How long the loopback listing may take to answer.
FETCH_TIMEOUT_S = 10


def dist_run(source_dir, build_dir, dist, settings):
    """dist.sh into dist, unsigned, with the given settings alone: its
    status and what it said (also in dist.log beside it)."""
    return release_maker.run(source_dir, build_dir, dist, settings, dist + ".log")


def make_release(source_dir, build_dir, scratch, name, url, **settings):
    dist = os.path.join(scratch, name)
    if url:
        settings["RELEASE_URL"] = url
    status, said = dist_run(source_dir, build_dir, dist, settings)
    if status != 0:
        raise SystemExit(checks.cannot_run(release_maker.failure(status, said, dist + ".log")))
    return dist


def project_version(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache.read(), re.M).group(1)


def manifest(dist, kind):
    """The Scoop manifest (kind scoop) or one of winget's, read."""
    if kind == "scoop":
        with open(os.path.join(dist, "manifests", "scoop", "deskpulse.json"), encoding="utf-8") as text:
            return json.load(text)
    for folder, _, names in os.walk(os.path.join(dist, "manifests", "winget")):
        for name in names:
            if name.endswith(".%s.yaml" % kind):
                with open(os.path.join(folder, name), encoding="utf-8") as text:
                    return yaml.safe_load(text)
    return {}


def scoop_checkver(checkver):
    """Scoop's rule for a checkver with a url and a regex: fetch the url,
    apply the regex to the page, take the first match, the last one with
    reverse, and give its first group."""
    page = fetch(checkver["url"]).decode("utf-8", "replace")
    matches = list(re.finditer(checkver["regex"], page))
    if not matches:
        return None
    return (matches[-1] if checkver.get("reverse") else matches[0]).group(1)


def fetch(url):
    with urllib.request.urlopen(url, timeout=FETCH_TIMEOUT_S) as answer:
        return answer.read()


def scoop_autoupdate(autoupdate, version):
    """Scoop's autoupdate for a version: the url with $version replaced,
    and the hash read by the file's name from hash.url, whose $baseurl is
    that url without its file name."""
    url = autoupdate["url"].replace("$version", version)
    hash_url = autoupdate["hash"]["url"].replace("$baseurl", url.rsplit("/", 1)[0]).replace("$version", version)
    name = url.rsplit("/", 1)[1]
    for line in fetch(hash_url).decode("utf-8", "replace").splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[1].lstrip("*") == name:
            return url, fields[0]
    return url, None


def served_tree(tree):
    """An HTTP server on 127.0.0.1 that serves tree, its folders as
    listings; stopped by its shutdown()."""
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=tree, **kwargs)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def two_versions(tally, source_dir, build_dir, scratch, version):
    """A tree of two versions, this one and the next, in the documented
    layout (a folder per version under one listing), served on 127.0.0.1:
    Scoop's checkver rules applied to this version's manifest find the
    next, and its autoupdate gives the next zip's address and hash."""
    tree = os.path.join(scratch, "tree")
    os.makedirs(os.path.join(tree, "deskpulse"))
    server = served_tree(tree)
    try:
        base = "http://127.0.0.1:%d/deskpulse" % server.server_address[1]
        dist = make_release(source_dir, build_dir, scratch, "served", base + "/" + version)
        shutil.copytree(dist, os.path.join(tree, "deskpulse", version))
        parts = version.split(".")
        following = ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])
        newer = os.path.join(tree, "deskpulse", following)
        os.makedirs(newer)
        zip_name = "deskpulse-%s-win32.zip" % following
        with open(os.path.join(dist, "deskpulse-%s-win32.zip" % version), "rb") as old, \
                open(os.path.join(newer, zip_name), "wb") as new:
            new.write(old.read() + b"the next version")
        digest = sha256(os.path.join(newer, zip_name))
        with open(os.path.join(newer, "SHA256SUMS"), "w") as sums:
            sums.write("%s  %s\n" % (digest, zip_name))
        scoop = manifest(dist, "scoop")
        try:
            found = scoop_checkver(scoop.get("checkver", {}))
        except (OSError, KeyError, ValueError, re.error) as error:
            found = "no answer: %s" % error
        tally.equal("Scoop's checkver over the listing of %s and %s" % (version, following), following, found)
        try:
            got = scoop_autoupdate(scoop.get("autoupdate", {}), following)
        except (OSError, KeyError, ValueError) as error:
            got = "no answer: %s" % error
        tally.equal("Scoop's autoupdate for %s: the zip's address and its hash" % following,
                    (base + "/" + following + "/" + zip_name, digest), got)
    finally:
        server.shutdown()
        server.server_close()


def scoop_url_folder(dist):
    return manifest(dist, "scoop")["url"].rsplit("/", 1)[0]


def faulty_copies(dist, scratch):
    """Copies of a good release, each with one fault, and the text the
    report must hold for it."""
    def winget_file(root, kind):
        for folder, _, names in os.walk(os.path.join(root, "manifests", "winget")):
            for name in names:
                if name.endswith(".%s.yaml" % kind):
                    return os.path.join(folder, name)
        raise AssertionError("no %s manifest under %s" % (kind, root))

    def installer_file(root):
        return winget_file(root, "installer")

    def edit(path, old, new):
        with open(path, encoding="utf-8") as text:
            content = text.read()
        assert old in content, "%r not in %s" % (old, path)
        with open(path, "w", encoding="utf-8") as text:
            text.write(content.replace(old, new, 1))

    # Faults made by one text edit: (fault, file, pattern, replacement, the
    # text the report must hold).
    edits = [
        ("ProductCode and UpgradeCode swapped", "installer",
         r"ProductCode: '(\{[^}]*\})'(\s+AppsAndFeaturesEntries:\s+- UpgradeCode: )'(\{[^}]*\})'",
         r"ProductCode: '\3'\2'\1'", "ProductCode wanted the MSI's"),
        ("Scope user", "installer", r"Scope: machine", "Scope: user", "Scope wanted machine"),
        ("no location switch", "installer", r"  InstallerSwitches:\n    InstallLocation: [^\n]*\n", "",
         "InstallerSwitches.InstallLocation wanted"),
        ("ReleaseDate of another day", "installer", r"ReleaseDate: '(\d{4})-", r"ReleaseDate: '1999-",
         "ReleaseDate wanted"),
        ("Publisher other than the MSI's Manufacturer", "locale.en-US", r"Publisher: '[^']*'",
         "Publisher: 'deskpulse'", "Publisher wanted the MSI's Manufacturer"),
        ("bin not in the zip", "scoop", r'"bin": "deskpulse.exe"', '"bin": "deskpulse-cli.exe"',
         "scoop: bin 'deskpulse-cli.exe' is no file of the zip"),
        ("homepage the download folder", "scoop", r'"homepage": "[^"]*"',
         '"homepage": "%s"' % scoop_url_folder(dist), "is a download folder"),
        ("autoupdate without $version", "scoop", r"deskpulse-\$version-win32", "deskpulse-1.2.9-win32",
         "scoop: autoupdate url"),
        ("autoupdate hash beside the zip", "scoop", r'"url": "\$baseurl/SHA256SUMS"', '"url": "$url.sha256"',
         "scoop: autoupdate hash url"),
        ("checkver taking the first version", "scoop", r'"reverse": true', '"reverse": false',
         "wanted reverse true"),
        ("PackageUrl under releases/download", "locale.en-US", r"PackageUrl: '[^']*'",
         "PackageUrl: 'https://github.com/example/deskpulse/releases/download'", "is a download folder"),
    ]
    faults = []
    for fault, kind, pattern, replacement, wanted in edits:
        copy = os.path.join(scratch, "fault-" + re.sub(r"\W+", "-", fault))
        shutil.copytree(dist, copy)
        path = os.path.join(copy, "manifests", "scoop", "deskpulse.json") if kind == "scoop" else \
            winget_file(copy, kind)
        with open(path, encoding="utf-8") as text:
            content = text.read()
        changed = re.sub(pattern, replacement, content, count=1)
        if changed == content:
            # The release lacks what the fault changes: that is a fault too.
            faults.append((fault, None, "%r in %s" % (pattern, path)))
            continue
        with open(path, "w", encoding="utf-8") as text:
            text.write(changed)
        faults.append((fault, copy, wanted))
    for fault in ("hash", "number version", "no license"):
        copy = os.path.join(scratch, "fault-" + fault.replace(" ", "-"))
        shutil.copytree(dist, copy)
        if fault == "hash":
            # The zip's hash with its first digit changed.
            path = installer_file(copy)
            with open(path, encoding="utf-8") as text:
                first = re.search(r"InstallerSha256: ([0-9A-F])", text.read()).group(1)
            edit(path, "InstallerSha256: " + first, "InstallerSha256: " + ("0" if first != "0" else "1"))
            wanted = "hash of deskpulse-"
        elif fault == "number version":
            for folder, _, names in os.walk(os.path.join(copy, "manifests", "winget")):
                for name in names:
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8") as text:
                        content = text.read()
                    edit(path, content, re.sub(r"PackageVersion: '([^']*)'", r"PackageVersion: 1.10", content))
            wanted = "PackageVersion wanted as a text, got 1.1 (float)"
        else:
            path = os.path.join(copy, "manifests", "scoop", "deskpulse.json")
            with open(path, encoding="utf-8") as text:
                scoop = json.load(text)
            del scoop["license"]
            with open(path, "w", encoding="utf-8") as text:
                json.dump(scoop, text)
            wanted = "scoop: license wanted as a text, got None"
        faults.append((fault, copy, wanted))
    return faults


def self_test(source_dir, build_dir, scratch):
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    version = project_version(build_dir)
    published = make_release(source_dir, build_dir, scratch, "published", DOWNLOADS + "/" + version)
    default = make_release(source_dir, build_dir, scratch, "default", None)
    tally = checks.Tally()

    def expect(label, problems, wanted):
        if wanted is None:
            ok = not problems
            want_text = "no problem"
        else:
            ok = any(wanted in problem for problem in problems)
            want_text = "a problem with %r" % wanted
        tally.expect(ok, label, want_text, problems or "none")

    expect("published release", publish_check.problems(published), None)
    # The publishing check as docs/release.md writes it: by path, with no
    # module path set, on the release folder.
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    tool = os.path.join(source_dir, "build-support", "release", "publish_check.py")
    for name, wanted_status in (("published", 0), ("default", 1)):
        by_hand = subprocess.run(["/usr/bin/python3", tool, name], cwd=scratch, env=env, capture_output=True,
                                 text=True)
        said = (by_hand.stdout + by_hand.stderr).strip().splitlines()
        tally.expect(by_hand.returncode == wanted_status and said, "publish_check.py %s run by hand" % name,
                     "status %d" % wanted_status, "status %d, %s" % (by_hand.returncode, said[-2:]))
    expect("default address, placeholder allowed", publish_check.problems(default, placeholder_ok=True), None)
    expect("default address", publish_check.problems(default), "is the placeholder address")
    for fault, copy, wanted in faulty_copies(published, scratch):
        if copy is None:
            tally.expect(False, "fault: " + fault, "the release to hold " + wanted, "it does not")
        else:
            expect("fault: " + fault, publish_check.problems(copy, placeholder_ok=True), wanted)

    # Each layout's homepage and checkver, the wanted values written by hand.
    layouts = [
        ("a GitHub release", "https://github.com/example/deskpulse/releases/download/v" + version, {},
         "https://github.com/example/deskpulse", {"github": "https://github.com/example/deskpulse"}),
        ("an address one level below the host", "https://downloads.example.com/" + version, {},
         "https://downloads.example.com/", None),
        ("RELEASE_HOMEPAGE", DOWNLOADS + "/" + version, {"RELEASE_HOMEPAGE": "https://deskpulse.example.com/"},
         "https://deskpulse.example.com", None),
    ]
    for label, url, settings, page, checkver in layouts:
        dist = make_release(source_dir, build_dir, scratch, re.sub(r"\W+", "-", label), url, **settings)
        scoop, locale = manifest(dist, "scoop"), manifest(dist, "locale.en-US")
        tally.equal(label + ": the homepage of Scoop's and winget's manifests", [page, page],
                    [scoop.get("homepage"), locale.get("PackageUrl")])
        if checkver:
            tally.equal(label + ": Scoop's checkver", checkver, scoop.get("checkver"))
        expect(label + ": the publishing check", publish_check.problems(dist), None)
    tally.equal("published release: Scoop's autoupdate hash address", "$baseurl/SHA256SUMS",
                manifest(published, "scoop").get("autoupdate", {}).get("hash", {}).get("url"))

    # The date in UTC wherever the manifests are made.
    dist = make_release(source_dir, build_dir, scratch, "kiritimati", DOWNLOADS + "/" + version,
                        TZ="Pacific/Kiritimati", SOURCE_DATE_EPOCH=str(LATE_IN_A_UTC_DAY))
    tally.equal("ReleaseDate made with TZ=Pacific/Kiritimati at 23:30 UTC", LATE_UTC_DATE,
                manifest(dist, "installer").get("ReleaseDate"))

    # Addresses that cannot be published: refused by dist.sh itself.
    refused = [
        ("a flat download folder", {"RELEASE_URL": DOWNLOADS}, "does not end in a folder named after the version"),
        ("RELEASE_HOMEPAGE under releases/download",
         {"RELEASE_URL": "https://github.com/example/deskpulse/releases/download/v" + version,
          "RELEASE_HOMEPAGE": "https://github.com/example/deskpulse/releases/download"}, "is a download folder"),
    ]
    for label, settings, wanted in refused:
        status, said = dist_run(source_dir, build_dir, os.path.join(scratch, re.sub(r"\W+", "-", label)), settings)
        tally.expect(status != 0 and wanted in said, "dist.sh with " + label, "refused, naming %r" % wanted,
                     "status %d: %s" % (status, said.strip().splitlines()[-1:]))

    two_versions(tally, source_dir, build_dir, scratch, version)
    return tally.end()


def main():
    return self_test(*sys.argv[1:4])


if __name__ == "__main__":
    sys.exit(main())
