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

import yaml

import checks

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


def check(dist, release):
    problems = []
    files = release_files(dist)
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
        if sorted(installer_types, key=str) != ["wix", "zip"]:
            problems.append("%s: wanted a zip and a wix installer, got %s" % (name, installer_types))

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
    def installer_file(root):
        for folder, _, names in os.walk(os.path.join(root, "manifests", "winget")):
            for name in names:
                if name.endswith(".installer.yaml"):
                    return os.path.join(folder, name)
        raise AssertionError("no installer manifest under " + root)

    def edit(path, old, new):
        with open(path, encoding="utf-8") as text:
            content = text.read()
        assert old in content, "%r not in %s" % (old, path)
        with open(path, "w", encoding="utf-8") as text:
            text.write(content.replace(old, new, 1))

    faults = []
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
