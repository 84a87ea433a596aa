#!/usr/bin/python3
"""Writes the package managers' manifests of a release from the files just made.

    manifests.py --version V --release-url URL --zip ZIP --msi MSI
                 --product-code {GUID} --upgrade-code {GUID} --out DIR

DIR/winget/d/deskpulse/deskpulse/V/ gets the winget manifest in its
multi-file form (version, default locale, installer; schema 1.6.0), whose
installer manifest names both downloads: the zip, with deskpulse.exe in it
as a portable program, and the MSI with its ProductCode. DIR/scoop/
deskpulse.json is the Scoop manifest of the zip. Every download address is
URL/<file name>; the SHA-256 of each file is read from the file itself.

The YAML is written by hand, every text value in single quotes, so that a
version such as 1.10 or a date is read back as text, not as a number or a
date.
"""
import argparse
import hashlib
import json
import os
import sys

PACKAGE_IDENTIFIER = "deskpulse.deskpulse"
PUBLISHER = "deskpulse"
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


def winget(version, url, zip_path, msi_path, product_code, upgrade_code):
    zip_name, msi_name = os.path.basename(zip_path), os.path.basename(msi_path)
    common = ["PackageIdentifier: " + quoted(PACKAGE_IDENTIFIER), "PackageVersion: " + quoted(version)]
    version_manifest = yaml_document("version", common + [
        "DefaultLocale: " + quoted(LOCALE),
        "ManifestType: version",
        "ManifestVersion: " + MANIFEST_VERSION,
    ])
    locale_manifest = yaml_document("defaultLocale", common + [
        "PackageLocale: " + quoted(LOCALE),
        "Publisher: " + quoted(PUBLISHER),
        "PackageName: " + quoted(PACKAGE_NAME),
        "PackageUrl: " + quoted(url),
        "License: " + quoted(LICENSE),
        "ShortDescription: " + quoted(SHORT_DESCRIPTION),
        "Description: " + quoted(DESCRIPTION),
        "ManifestType: defaultLocale",
        "ManifestVersion: " + MANIFEST_VERSION,
    ])
    installer_manifest = yaml_document("installer", common + [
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
    manifest = {
        "version": version,
        "description": SHORT_DESCRIPTION,
        "homepage": url,
        "license": LICENSE,
        "url": url + "/" + os.path.basename(zip_path),
        "hash": sha256(zip_path),
        "bin": "deskpulse.exe",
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
    args = parser.parse_args()
    url = args.release_url.rstrip("/")

    folder = winget_folder(args.out, args.version)
    os.makedirs(folder)
    for name, text in winget(args.version, url, args.zip, args.msi, args.product_code, args.upgrade_code).items():
        with open(os.path.join(folder, name), "w", encoding="utf-8", newline="\n") as out:
            out.write(text)
    os.makedirs(os.path.join(args.out, "scoop"))
    with open(os.path.join(args.out, "scoop", "deskpulse.json"), "w", encoding="utf-8", newline="\n") as out:
        out.write(scoop(args.version, url, args.zip))
    return 0


if __name__ == "__main__":
    sys.exit(main())
