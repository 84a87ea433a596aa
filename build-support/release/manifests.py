#!/usr/bin/python3
"""Writes the package managers' manifests of a release from the files just made.

    manifests.py --version V --release-url URL [--homepage URL] --zip ZIP --msi MSI
                 --product-code {GUID} --upgrade-code {GUID} --epoch SECONDS
                 --out DIR

DIR/winget/d/deskpulse/deskpulse/V/ gets the winget manifest in its
multi-file form (version, default locale, installer; schema 1.6.0), whose
installer manifest names both downloads: the zip, with deskpulse.exe in it
as a portable program, and the MSI with its ProductCode. DIR/scoop/
deskpulse.json is the Scoop manifest of the zip. Every download address is
URL/<file name>; the SHA-256 of each file is read from the file itself.
The publisher is the MSI's Manufacturer, which is the CompanyName of the
program's version record, so that winget's entry, the package and Installed
apps name one publisher. The release date is the day of EPOCH in UTC,
wherever the manifests are made. winget hands its --location to the MSI as
INSTALLDIR.

Each version has a folder of its own, named after it (V or vV): URL is
either a plain download folder, .../V/, whose parent lists the versions'
folders, or a GitHub release, https://github.com/OWNER/REPO/releases/
download/vV. An address whose last part does not name the version is
refused. The homepage is --homepage (RELEASE_HOMEPAGE) when given, else the
repository's page for a GitHub release and the listing of the versions for
a plain folder; an address under .../releases/download is never one.
Scoop's checkver reads the versions: the listing's version folders, the
last one (the highest, in a listing in ascending order), or GitHub's
latest release; its autoupdate makes the next version's address from URL
with the version in place of V, and its hash from that folder's SHA256SUMS.

The YAML is written by hand, every text value in single quotes, so that a
version such as 1.10 or a date is read back as text, not as a number or a
date.
"""
import argparse
import datetime
import json
import os
import re
import subprocess
import sys

from digests import sha256  # beside this script

PACKAGE_IDENTIFIER = "deskpulse.deskpulse"
PACKAGE_NAME = "deskpulse"
LICENSE = "Proprietary"
SHORT_DESCRIPTION = "Opens the Display control-panel applet for a moment and closes it again."
DESCRIPTION = ("A small 32-bit Windows program without a window or console, for login scripts and "
               "scheduled tasks: after the delay its command line gives, it opens desk.cpl for one "
               "second and closes it.")
MANIFEST_VERSION = "1.6.0"
LOCALE = "en-US"
COMMAND = "deskpulse"


def quoted(text):
    """A YAML single-quoted scalar: always text, whatever it looks like."""
    return "'" + str(text).replace("'", "''") + "'"


def yaml_document(schema, lines):
    header = "# yaml-language-server: $schema=https://aka.ms/winget-manifest.%s.%s.schema.json\n" % (
        schema, MANIFEST_VERSION)
    return header + "\n" + "".join(line + "\n" for line in lines)


GITHUB_RELEASE = re.compile(r"^(https://github\.com/[^/]+/[^/]+)/releases/download/[^/]+$")
# What a download address names that is no page to show: GitHub's download
# folder has no page of its own.
NO_HOMEPAGE = re.compile(r"/releases/download(/|$)")


def refuse(message):
    raise SystemExit("manifests: " + message)


def version_folder(url, version):
    """The last part of the address, which must name the version."""
    last = url.rpartition("/")[2]
    if "//" not in url or url.count("/") < 3 or last not in (version, "v" + version):
        refuse("RELEASE_URL %s does not end in a folder named after the version (%s or v%s): each version "
               "needs a folder of its own (docs/release.md)" % (url, version, version))
    return last


def homepage(url, given):
    """The page the manifests name: the given one, else the one the layout
    makes sure of."""
    if given:
        page = given.rstrip("/")
        if NO_HOMEPAGE.search(page):
            refuse("RELEASE_HOMEPAGE %s is a download folder, not a page" % given)
        return page
    github = GITHUB_RELEASE.match(url)
    if github:
        return github.group(1)
    if NO_HOMEPAGE.search(url):
        refuse("RELEASE_URL %s is under a releases/download folder but not a GitHub release: set "
               "RELEASE_HOMEPAGE" % url)
    # The folder that lists the versions' folders; one level below the host,
    # the host's root.
    head = url.rpartition("/")[0]
    return head if head.count("/") > 2 else head + "/"


def checkver(url, version):
    github = GITHUB_RELEASE.match(url)
    if github:
        return {"github": github.group(1)}
    folder = version_folder(url, version)
    prefix = re.escape(folder[:len(folder) - len(version)])
    head = url.rpartition("/")[0]
    return {
        "url": head if head.count("/") > 2 else head + "/",
        # A link to a version's folder, relative or absolute, in the listing.
        "regex": 'href="(?:[^"]*/)?%s([\\d.]+)/"' % prefix,
        "reverse": True,
    }


def release_date(epoch):
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%d")


def msi_manufacturer(msi):
    """The Manufacturer of the MSI's Property table, read with msitools."""
    table = subprocess.run(["msiinfo", "export", msi, "Property"], check=True, capture_output=True,
                           text=True).stdout
    for line in table.splitlines()[3:]:
        name, _, value = line.rstrip("\r").partition("\t")
        if name == "Manufacturer":
            return value
    raise SystemExit("manifests: %s has no Manufacturer" % msi)


def winget(version, url, page, zip_path, msi_path, product_code, upgrade_code, epoch):
    zip_name, msi_name = os.path.basename(zip_path), os.path.basename(msi_path)
    common = ["PackageIdentifier: " + quoted(PACKAGE_IDENTIFIER), "PackageVersion: " + quoted(version)]
    version_manifest = yaml_document("version", common + [
        "DefaultLocale: " + quoted(LOCALE),
        "ManifestType: version",
        "ManifestVersion: " + MANIFEST_VERSION,
    ])
    locale_manifest = yaml_document("defaultLocale", common + [
        "PackageLocale: " + quoted(LOCALE),
        "Publisher: " + quoted(msi_manufacturer(msi_path)),
        "PackageName: " + quoted(PACKAGE_NAME),
        "PackageUrl: " + quoted(page),
        "License: " + quoted(LICENSE),
        "ShortDescription: " + quoted(SHORT_DESCRIPTION),
        "Description: " + quoted(DESCRIPTION),
        "ManifestType: defaultLocale",
        "ManifestVersion: " + MANIFEST_VERSION,
    ])
    installer_manifest = yaml_document("installer", common + [
        "ReleaseDate: " + quoted(release_date(epoch)),
        "Installers:",
        "- Architecture: x86",
        "  InstallerType: zip",
        "  NestedInstallerType: portable",
        "  NestedInstallerFiles:",
        "  - RelativeFilePath: " + quoted("deskpulse.exe"),
        "    PortableCommandAlias: " + quoted(COMMAND),
        "  InstallerUrl: " + quoted(url + "/" + zip_name),
        "  InstallerSha256: " + sha256(zip_path).upper(),
        "- Architecture: x86",
        "  InstallerType: wix",
        "  Scope: machine",
        "  InstallerSwitches:",
        "    InstallLocation: " + quoted('INSTALLDIR="<INSTALLPATH>"'),
        "  InstallerUrl: " + quoted(url + "/" + msi_name),
        "  InstallerSha256: " + sha256(msi_path).upper(),
        "  ProductCode: " + quoted(product_code),
        "  AppsAndFeaturesEntries:",
        "  - UpgradeCode: " + quoted(upgrade_code),
        "ManifestType: installer",
        "ManifestVersion: " + MANIFEST_VERSION,
    ])
    return {
        PACKAGE_IDENTIFIER + ".yaml": version_manifest,
        PACKAGE_IDENTIFIER + ".locale." + LOCALE + ".yaml": locale_manifest,
        PACKAGE_IDENTIFIER + ".installer.yaml": installer_manifest,
    }


def scoop(version, url, page, zip_path):
    zip_name = os.path.basename(zip_path)
    manifest = {
        "version": version,
        "description": SHORT_DESCRIPTION,
        "homepage": page,
        "license": LICENSE,
        "url": url + "/" + zip_name,
        "hash": sha256(zip_path),
        "bin": "deskpulse.exe",
        "checkver": checkver(url, version),
        "autoupdate": {
            "url": (url + "/" + zip_name).replace(version, "$version"),
            "hash": {"url": "$baseurl/SHA256SUMS"},
        },
    }
    return json.dumps(manifest, indent=4) + "\n"


def winget_folder(out, version):
    """Where the community repository keeps one version: first letter, publisher, name, version."""
    publisher, name = PACKAGE_IDENTIFIER.split(".", 1)
    return os.path.join(out, "winget", publisher[0].lower(), publisher, name, version)


def main():
    parser = argparse.ArgumentParser()
    for option in ("--version", "--release-url", "--zip", "--msi", "--product-code", "--upgrade-code", "--out"):
        parser.add_argument(option, required=True)
    parser.add_argument("--epoch", required=True, type=int)
    parser.add_argument("--homepage", default="")
    args = parser.parse_args()
    url = args.release_url.rstrip("/")
    version_folder(url, args.version)
    page = homepage(url, args.homepage)

    folder = winget_folder(args.out, args.version)
    os.makedirs(folder)
    for name, text in winget(args.version, url, page, args.zip, args.msi, args.product_code, args.upgrade_code,
                             args.epoch).items():
        with open(os.path.join(folder, name), "w", encoding="utf-8", newline="\n") as out:
            out.write(text)
    os.makedirs(os.path.join(args.out, "scoop"))
    with open(os.path.join(args.out, "scoop", "deskpulse.json"), "w", encoding="utf-8", newline="\n") as out:
        out.write(scoop(args.version, url, page, args.zip))
    return 0


if __name__ == "__main__":
    sys.exit(main())
