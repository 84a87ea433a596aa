#!/usr/bin/python3
"""The publishing check of a release's package managers' manifests.

    publish_check.py DIST_DIR

For DIST_DIR (what `make dist` wrote): the winget manifest's three files
(version, default locale, installer) and the Scoop manifest each hold the
fields their schemas require, with the types those schemas want once the
YAML or JSON is read (a version is text, never a number), the same version
and identifier throughout; every download address is the address of a file
of the release, never the placeholder under example.invalid, and every hash
is that file's SHA-256.

What else the manifests must say: winget's MSI entry is for the whole
machine, hands --location to the MSI as INSTALLDIR, and gives the
ProductCode and UpgradeCode of the MSI's own Property table (read with
msitools); its ReleaseDate is the day of the files' time in the zip (UTC).
The homepage is neither the download folder nor under .../releases/download.
Scoop's bin is a file of the zip; its checkver finds this version's folder
in the listing of the versions (or reads GitHub's releases); its autoupdate
address gives the zip's address back for this version, and its hash
address is the SHA256SUMS beside the zip.

No package registry reachable here serves winget's or Scoop's JSON
schemas, so the fields and types those schemas require are written out
below (WINGET_REQUIRED, SCOOP_REQUIRED) and checked as such.

problems(DIST_DIR) gives the problems as a list of one-line texts; run as
a program, it prints them (or that there is none) and exits 1 when there
is one.
"""
import json
import os
import re
import subprocess
import sys
import zipfile

import yaml

from digests import sha256  # beside this script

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


# GitHub's download folder of a release has no page: never a homepage.
DOWNLOAD_FOLDER = re.compile(r"/releases/download(/|$)")


def check_homepage(problems, where, page, url):
    folder = url.rsplit("/", 1)[0]
    if not isinstance(page, str) or not page.startswith("https://"):
        problems.append("%s: homepage %r wanted as an https address" % (where, page))
    elif page.rstrip("/") in (folder.rstrip("/"), url) or DOWNLOAD_FOLDER.search(page):
        problems.append("%s: homepage %r is a download folder, not a page (set RELEASE_HOMEPAGE)" % (where, page))


def version_listing_entry(url):
    """How a listing of the versions links this version's folder."""
    folder = url.rsplit("/", 1)[0]
    return '<a href="%s/">%s/</a>' % (folder.rsplit("/", 1)[-1], folder.rsplit("/", 1)[-1])


def check_scoop_extras(problems, scoop, zip_names):
    url = scoop.get("url") if isinstance(scoop.get("url"), str) else ""
    if zip_names is not None and scoop.get("bin") not in zip_names:
        problems.append("scoop: bin %r is no file of the zip (%s)" % (scoop.get("bin"), zip_names))
    check_homepage(problems, "scoop", scoop.get("homepage"), url)
    folder = url.rsplit("/", 1)[0]
    checkver = scoop.get("checkver") or {}
    if "github" in checkver:
        if not re.match(r"^https://github\.com/[^/]+/[^/]+$", str(checkver["github"])) or \
                not url.startswith(str(checkver["github"]) + "/releases/download/"):
            problems.append("scoop: checkver github %r wanted the repository whose release %s is"
                            % (checkver["github"], url))
    else:
        # The listing of the versions is the folder above this version's.
        above = folder.rsplit("/", 1)[0]
        if str(checkver.get("url", "")).rstrip("/") != above.rstrip("/"):
            problems.append("scoop: checkver url %r wanted the listing of the versions, %s"
                            % (checkver.get("url"), above))
        try:
            found = re.search(checkver.get("regex", ""), version_listing_entry(url)) if checkver.get("regex") else None
        except re.error as error:
            found = None
            problems.append("scoop: checkver regex: %s" % error)
        if not found or found.groups()[:1] != (scoop.get("version"),):
            problems.append("scoop: checkver regex %r wanted to find %r in the listing's %s, found %r"
                            % (checkver.get("regex"), scoop.get("version"), version_listing_entry(url),
                               found.groups() if found else None))
        if checkver.get("reverse") is not True:
            problems.append("scoop: checkver wanted reverse true (the last version of the listing, the highest)")
    autoupdate = scoop.get("autoupdate") or {}
    if not isinstance(autoupdate.get("url"), str) or \
            autoupdate["url"].replace("$version", str(scoop.get("version"))) != url:
        problems.append("scoop: autoupdate url %r wanted to give %s for this version" % (autoupdate.get("url"), url))
    # Scoop's $baseurl is the autoupdate address without its file name.
    hash_url = str((autoupdate.get("hash") or {}).get("url"))
    if hash_url.replace("$baseurl", folder.replace(str(scoop.get("version")), "$version")) != \
            folder.replace(str(scoop.get("version")), "$version") + "/SHA256SUMS":
        problems.append("scoop: autoupdate hash url %r wanted the release's SHA256SUMS, $baseurl/SHA256SUMS"
                        % hash_url)


def problems(dist, placeholder_ok=False):
    """Every problem of the release in dist that keeps it from being
    published, one line each; none for a release that may go out.
    placeholder_ok: the placeholder address is no problem (a release made
    for a test, never one to publish)."""
    release = not placeholder_ok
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
        urls = [entry.get("InstallerUrl") for entry in (manifests.get("installer", (None, {}))[1].get("Installers")
                                                        or []) if isinstance(entry, dict)]
        check_homepage(problems, name, document.get("PackageUrl"), str(urls[0]) if urls else "")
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


def main():
    if len(sys.argv) != 2:
        print("usage: publish_check.py DIST_DIR", file=sys.stderr)
        return 2
    found = problems(sys.argv[1])
    for problem in found:
        print("publish_check: %s: %s" % (sys.argv[1], problem))
    if found:
        print("publish_check: %s may not be published: %d problem(s)" % (sys.argv[1], len(found)))
        return 1
    print("publish_check: %s: the manifests may be published" % sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
