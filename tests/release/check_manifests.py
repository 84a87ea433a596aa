#!/usr/bin/python3
"""Checks the package managers' manifests of a release folder.

    check_manifests.py [--release] DIST_DIR
    check_manifests.py --self-test SOURCE_DIR BUILD_DIR SCRATCH_DIR

For DIST_DIR (what `make dist` wrote): the winget manifest's three files
(version, default locale, installer) and the Scoop manifest each hold the
fields their schemas require, with the types those schemas want once the
YAML or JSON is read (a version is text, never a number), the same version
and identifier throughout; every download address is the address of a file
of the release, and every hash is that file's SHA-256. With --release the
placeholder download address is refused as well: a release made with it
cannot be published.

What else the manifests must say: winget's MSI entry is for the whole
machine, hands --location to the MSI as INSTALLDIR, and gives the
ProductCode and UpgradeCode of the MSI's own Property table (read with
msitools); its ReleaseDate is the day of the files' time in the zip.
Scoop's bin is a file of the zip, its homepage no download folder, its
checkver regex finds the version in the zip's name, and its autoupdate
address gives the zip's address back for this version.

No package registry reachable here serves winget's or Scoop's JSON
schemas, so the fields and types those schemas require are written out
below (WINGET_REQUIRED, SCOOP_REQUIRED) and checked as such.

--self-test makes two releases with build-support/dist.sh into SCRATCH_DIR,
one with RELEASE_URL set and one without, and wants the first to pass
--release, the second to pass without it and to be refused with it, and
copies of the first with one fault each (a hash, a version that YAML reads
as a number, a missing field) to be refused for that fault.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile

import yaml

# Run by hand before publishing (README.md), the harness is not on the
# module path as it is for the tests.
sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import checks  # noqa: E402

# Required by the winget manifest schemas 1.6.0 (and later), for each
# manifest type; an installer needs these in the manifest or in each
# installer entry.
WINGET_REQUIRED = {
    "version": ["PackageIdentifier", "PackageVersion", "DefaultLocale", "ManifestType", "ManifestVersion"],
    "defaultLocale": ["PackageIdentifier", "PackageVersion", "PackageLocale", "Publisher", "PackageName",
                      "License", "ShortDescription", "ManifestType", "ManifestVersion"],
    "installer": ["PackageIdentifier", "PackageVersion", "Installers", "ManifestType", "ManifestVersion"],
}
WINGET_INSTALLER_REQUIRED = ["Architecture", "InstallerType", "InstallerUrl", "InstallerSha256"]
# What Scoop's manifest schema requires, and what a program's manifest
# needs to be of use: where to get it, its hash and the program to link.
SCOOP_REQUIRED = ["version", "homepage", "license", "url", "hash", "bin"]

# What winget hands an MSI for --location: the folder, as the package's
# INSTALLDIR (winget's own default, TARGETDIR, this package ignores).
WINGET_LOCATION_SWITCH = 'INSTALLDIR="<INSTALLPATH>"'
ISO_DATE = re.compile(r"^\d{4}-\d{2}-\d{2}$")

# The default download address of dist.sh is under this reserved domain,
# which no release may name.
PLACEHOLDER_HOST = re.compile(r"^https?://[^/]*\bexample\.invalid(/|$)")
SHA256_HEX = re.compile(r"^[0-9A-Fa-f]{64}$")


def sha256(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def release_files(dist):
    return {name: sha256(os.path.join(dist, name)) for name in sorted(os.listdir(dist))
            if os.path.isfile(os.path.join(dist, name)) and name != "SHA256SUMS"}


def check_text(problems, where, document, field):
    value = document.get(field)
    if not isinstance(value, str) or not value:
        problems.append("%s: %s wanted as a text, got %r (%s)" % (where, field, value, type(value).__name__))
        return None
    return value


def check_download(problems, where, url, digest, files, release):
    name = url.rsplit("/", 1)[-1]
    if name not in files:
        problems.append("%s: %s names no file of the release (%s)" % (where, url, sorted(files)))
    elif not isinstance(digest, str) or not SHA256_HEX.match(digest) or digest.lower() != files[name]:
        problems.append("%s: hash of %s wanted %s, got %r" % (where, name, files[name], digest))
    if not url.startswith("https://"):
        problems.append("%s: %s wanted as an https address" % (where, url))
    if release and PLACEHOLDER_HOST.match(url):
        problems.append("%s: %s is the placeholder address; set RELEASE_URL to publish" % (where, url))


def msi_properties(problems, msi):
    """The MSI's Property table, read with msitools once msiinfo says it
    could; None, with the problem, when it could not."""
    done = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True, text=True)
    if done.returncode != 0:
        problems.append("msiinfo export %s Property: status %d: %s" % (msi, done.returncode, done.stderr.strip()))
        return None
    return dict(line.rstrip("\r").split("\t", 1) for line in done.stdout.splitlines()[3:] if "\t" in line)


def zip_facts(dist):
    """The zip's names and the day of its files' time, or (None, None)."""
    zips = [name for name in os.listdir(dist) if name.endswith(".zip")]
    if len(zips) != 1:
        return None, None
    with zipfile.ZipFile(os.path.join(dist, zips[0])) as archive:
        infos = archive.infolist()
    return [info.filename for info in infos], "%04d-%02d-%02d" % infos[0].date_time[:3]


def check_wix_entry(problems, where, entry, msis, properties):
    """The MSI entry against the MSI itself: the release's MSIs and, when
    there is one, its Property table."""
    if entry.get("Scope") != "machine":
        problems.append("%s: Scope wanted machine (the package is per machine only), got %r"
                        % (where, entry.get("Scope")))
    switches = entry.get("InstallerSwitches") or {}
    if switches.get("InstallLocation") != WINGET_LOCATION_SWITCH:
        problems.append("%s: InstallerSwitches.InstallLocation wanted %r, got %r"
                        % (where, WINGET_LOCATION_SWITCH, switches.get("InstallLocation")))
    if len(msis) != 1:
        problems.append("%s: wanted one MSI in the release, got %s" % (where, msis))
        return
    if properties is None:
        return
    if entry.get("ProductCode") != properties.get("ProductCode"):
        problems.append("%s: ProductCode wanted the MSI's %s, got %r"
                        % (where, properties.get("ProductCode"), entry.get("ProductCode")))
    upgrade = [item.get("UpgradeCode") for item in entry.get("AppsAndFeaturesEntries") or []]
    if upgrade != [properties.get("UpgradeCode")]:
        problems.append("%s: AppsAndFeaturesEntries' UpgradeCode wanted the MSI's %s, got %r"
                        % (where, properties.get("UpgradeCode"), upgrade))


def check_scoop_extras(problems, scoop, zip_names):
    url = scoop.get("url") if isinstance(scoop.get("url"), str) else ""
    if zip_names is not None and scoop.get("bin") not in zip_names:
        problems.append("scoop: bin %r is no file of the zip (%s)" % (scoop.get("bin"), zip_names))
    folder = url.rsplit("/", 1)[0]
    if scoop.get("homepage") in (folder, folder + "/", url):
        problems.append("scoop: homepage %r is the download folder" % scoop.get("homepage"))
    checkver = scoop.get("checkver") or {}
    zip_name = url.rsplit("/", 1)[-1]
    try:
        found = re.search(checkver.get("regex", ""), zip_name) if checkver.get("regex") else None
    except re.error as error:
        found = None
        problems.append("scoop: checkver regex: %s" % error)
    if not found or found.groups()[:1] != (scoop.get("version"),):
        problems.append("scoop: checkver regex %r wanted to find %r in %s, found %r"
                        % (checkver.get("regex"), scoop.get("version"), zip_name, found.groups() if found else None))
    autoupdate = (scoop.get("autoupdate") or {}).get("url")
    if not isinstance(autoupdate, str) or autoupdate.replace("$version", str(scoop.get("version"))) != url:
        problems.append("scoop: autoupdate url %r wanted to give %s for this version" % (autoupdate, url))


def check(dist, release):
    problems = []
    files = release_files(dist)
    zip_names, zip_day = zip_facts(dist)
    versions = set()
    winget_root = os.path.join(dist, "manifests", "winget")
    manifests = {}
    for folder, _, names in os.walk(winget_root):
        for name in names:
            with open(os.path.join(folder, name), encoding="utf-8") as text:
                document = yaml.safe_load(text)
            kind = document.get("ManifestType") if isinstance(document, dict) else None
            if kind in manifests:
                problems.append("winget: two %s manifests" % kind)
            manifests[kind] = (name, document)
    if sorted(manifests, key=str) != sorted(WINGET_REQUIRED):
        problems.append("winget: wanted the manifests %s, got %s" % (sorted(WINGET_REQUIRED), sorted(manifests, key=str)))
    identifiers = set()
    for kind, (name, document) in manifests.items():
        for field in WINGET_REQUIRED.get(kind, []):
            if field == "Installers":
                continue
            check_text(problems, name, document, field)
        versions.add(document.get("PackageVersion"))
        identifiers.add(document.get("PackageIdentifier"))
        if not str(document.get("ManifestVersion", "")).startswith("1."):
            problems.append("%s: ManifestVersion wanted 1.6.0 or later, got %r" % (name, document.get("ManifestVersion")))
    if len(identifiers) != 1:
        problems.append("winget: wanted one PackageIdentifier, got %s" % sorted(identifiers, key=str))

    msis = [name for name in os.listdir(dist) if name.endswith(".msi")]
    properties = msi_properties(problems, os.path.join(dist, msis[0])) if len(msis) == 1 else None
    if "defaultLocale" in manifests:
        name, document = manifests["defaultLocale"]
        if properties is not None and document.get("Publisher") != properties.get("Manufacturer"):
            problems.append("%s: Publisher wanted the MSI's Manufacturer %r, got %r"
                            % (name, properties.get("Manufacturer"), document.get("Publisher")))

    installer_types = []
    if "installer" in manifests:
        name, document = manifests["installer"]
        installers = document.get("Installers")
        if not isinstance(installers, list) or not installers:
            problems.append("%s: Installers wanted as a list of entries, got %r" % (name, installers))
            installers = []
        for entry in installers:
            where = "%s: installer %s" % (name, entry.get("InstallerType"))
            for field in WINGET_INSTALLER_REQUIRED:
                check_text(problems, where, entry, field)
            installer_types.append(entry.get("InstallerType"))
            check_download(problems, where, str(entry.get("InstallerUrl")), entry.get("InstallerSha256"),
                           files, release)
            if entry.get("InstallerType") == "zip":
                nested = entry.get("NestedInstallerFiles")
                if entry.get("NestedInstallerType") != "portable" or not isinstance(nested, list) or \
                        [item.get("RelativeFilePath") for item in nested] != ["deskpulse.exe"]:
                    problems.append("%s: wanted NestedInstallerType portable with deskpulse.exe, got %r, %r"
                                    % (where, entry.get("NestedInstallerType"), nested))
            if entry.get("InstallerType") == "wix":
                code = check_text(problems, where, entry, "ProductCode")
                if code and not re.match(r"^\{[0-9A-F-]{36}\}$", code):
                    problems.append("%s: ProductCode wanted as {GUID}, got %r" % (where, code))
                check_wix_entry(problems, where, entry, msis, properties)
        if sorted(installer_types, key=str) != ["wix", "zip"]:
            problems.append("%s: wanted a zip and a wix installer, got %s" % (name, installer_types))
        date = document.get("ReleaseDate")
        if not isinstance(date, str) or not ISO_DATE.match(date) or date != zip_day:
            problems.append("%s: ReleaseDate wanted the text %r (the day of the zip's files), got %r"
                            % (name, zip_day, date))

    scoop_path = os.path.join(dist, "manifests", "scoop", "deskpulse.json")
    try:
        with open(scoop_path, encoding="utf-8") as text:
            scoop = json.load(text)
    except (OSError, ValueError) as error:
        problems.append("scoop: %s" % error)
        scoop = {}
    for field in SCOOP_REQUIRED:
        check_text(problems, "scoop", scoop, field)
    versions.add(scoop.get("version"))
    if isinstance(scoop.get("url"), str):
        check_download(problems, "scoop", scoop["url"], scoop.get("hash"), files, release)
        if not scoop["url"].endswith(".zip"):
            problems.append("scoop: url wanted the zip, got %s" % scoop["url"])
    check_scoop_extras(problems, scoop, zip_names)

    if len(versions) != 1:
        problems.append("versions: wanted one, got %s" % sorted(map(repr, versions)))
    return problems


def make_release(source_dir, build_dir, scratch, name, url):
    dist = os.path.join(scratch, name)
    env = dict(os.environ, DESKPULSE_TREE=build_dir, DESKPULSE_DIST_DIR=dist)
    env.pop("RELEASE_URL", None)
    env.pop("SIGN_PKCS12", None)
    if url:
        env["RELEASE_URL"] = url
    subprocess.run(["sh", os.path.join(source_dir, "build-support", "dist.sh")], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    return dist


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
         '"homepage": "https://downloads.example.com/deskpulse/1.3"', "is the download folder"),
        ("autoupdate without $version", "scoop", r"deskpulse-\$version-win32", "deskpulse-1.2.9-win32",
         "scoop: autoupdate url"),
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
        assert changed != content, "%r not in %s" % (pattern, path)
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
    published = make_release(source_dir, build_dir, scratch, "published",
                             "https://downloads.example.com/deskpulse/1.3")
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

    expect("published release, --release", check(published, True), None)
    # The publishing check as README.md writes it: by path, with no module
    # path set, on the release folder.
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    by_hand = subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "--release", "published"], cwd=scratch,
                             env=env, capture_output=True, text=True)
    said = (by_hand.stdout + by_hand.stderr).strip().splitlines()
    held = "ok   the manifests in published for a release"
    tally.expect(by_hand.returncode == 0 and held in said, "check_manifests.py --release run by hand",
                 "status 0, %r" % held, "status %d, %s" % (by_hand.returncode, said[-3:]))
    expect("default address, plain check", check(default, False), None)
    expect("default address, --release", check(default, True), "is the placeholder address")
    for fault, copy, wanted in faulty_copies(published, scratch):
        expect("fault: " + fault, check(copy, False), wanted)
    return tally.end()


def main():
    if sys.argv[1:2] == ["--self-test"]:
        return self_test(*sys.argv[2:5])
    release = "--release" in sys.argv[1:]
    dist = [arg for arg in sys.argv[1:] if arg != "--release"][0]
    tally = checks.Tally()
    tally.no_problems("the manifests in %s%s" % (dist, " for a release" if release else ""), check(dist, release))
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
