#!/usr/bin/python3
"""Writes the package managers' manifests of a release from the files just made.

    manifests.py --version V --release-url URL --zip ZIP --msi MSI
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
apps name one publisher. The release date is the day of EPOCH (UTC). The
homepage is the folder above URL, which holds every release (URL itself
when it has no folder). winget hands its --location to the MSI as INSTALLDIR; Scoop's checkver reads the versions from the homepage's
listing, and its autoupdate makes the next version's address from URL
with the version in place of V.

The YAML is written by hand, every text value in single quotes, so that a
version such as 1.10 or a date is read back as text, not as a number or a
date.
"""
import argparse
import datetime
import hashlib
import json
import os
import subprocess
import sys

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


def sha256(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def quoted(text):
    """A YAML single-quoted scalar: always text, whatever it looks like."""
    return "'" + str(text).replace("'", "''") + "'"


def yaml_document(schema, lines):
    header = "# yaml-language-server: $schema=https://aka.ms/winget-manifest.%s.%s.schema.json\n" % (
        schema, MANIFEST_VERSION)
    return header + "\n" + "".join(line + "\n" for line in lines)


def homepage(url):
    """The folder above the release's own: the one that lists every release."""
    head = url.rpartition("/")[0]
    return head if head.count("/") > 2 else url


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


def winget(version, url, zip_path, msi_path, product_code, upgrade_code, epoch):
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
        "PackageUrl: " + quoted(homepage(url)),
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


def scoop(version, url, zip_path):
    zip_name = os.path.basename(zip_path)
    manifest = {
        "version": version,
        "description": SHORT_DESCRIPTION,
        "homepage": homepage(url),
        "license": LICENSE,
        "url": url + "/" + zip_name,
        "hash": sha256(zip_path),
        "bin": "deskpulse.exe",
        "checkver": {
            "url": homepage(url),
            "regex": zip_name.replace(version, "VERSION").replace(".", r"\.").replace("VERSION", r"([\d.]+)"),
        },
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
    args = parser.parse_args()
    url = args.release_url.rstrip("/")

    folder = winget_folder(args.out, args.version)
    os.makedirs(folder)
    for name, text in winget(args.version, url, args.zip, args.msi, args.product_code, args.upgrade_code,
                             args.epoch).items():
        with open(os.path.join(folder, name), "w", encoding="utf-8", newline="\n") as out:
            out.write(text)
    os.makedirs(os.path.join(args.out, "scoop"))
    with open(os.path.join(args.out, "scoop", "deskpulse.json"), "w", encoding="utf-8", newline="\n") as out:
        out.write(scoop(args.version, url, args.zip))
    return 0


if __name__ == "__main__":
    sys.exit(main())
