#!/usr/bin/python3
"""The release's bill of materials and its signed checksums.

    check_sbom.py --source SOURCE_DIR --build BUILD_DIR --keys KEYS_DIR --scratch DIR

Makes the release twice with build-support/dist.sh from the Windows tree
BUILD_DIR, with the GnuPG key that make_test_keys.sh put in KEYS_DIR, into
two folders. Then:

  - the bill of materials and SHA256SUMS.asc are the same bytes in both;
  - the bill of materials validates against the CycloneDX 1.6 JSON schema
    (fetched once into the shared cache, tests/support/fetch-cyclonedx-schema.sh),
    and a copy that breaks the schema does not;
  - its hashes are the files' own: the release's files, and the files
    inside the zip;
  - the executable's parts are the objects the project's sources make (one
    per .cpp under src/, and the resources), nothing of the compiler's
    runtime; its operating-system components are the DLLs that objdump
    finds in the executable's import table, and a copy of the bill of
    materials that lacks one is found out;
  - the same writer on a link with a planted object (sbom_planted_fixture)
    names that object and libgcc's __udivdi3 it needs;
  - the writer given the product's link map and an executable that lacks
    its imports (compiler_helpers_fixture.exe) refuses, naming them;
  - SHA256SUMS.asc verifies with the key's fingerprint, and does not
    verify a SHA256SUMS with one byte changed.

Ends with "N passed, N failed"; exit status 1 when a check failed.
"""
import argparse
import copy
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile

import jsonschema

import checks

SCHEMA = "bom-1.6.SNAPSHOT.schema.json"
# What the schema's $id makes of the relative names it refers to.
SCHEMA_BASE = "http://cyclonedx.org/schema/"
REFERRED = ("spdx.SNAPSHOT.schema.json", "jsf-0.82.SNAPSHOT.schema.json")
WINDOWS = os.path.join("src", "applet", "windows")
# The object the planted link has beyond the product's, and the helper its
# 64-bit division takes from libgcc (GCC's name for the archive member).
PLANTED_OBJECT = "planted_object.cpp.obj"
PLANTED_RUNTIME = "_udivdi3.o"
# Functions the product imports from ole32.dll and desk.cpl, by its source
# (entry.cpp, program.cpp): compiler_helpers_fixture imports none of them.
PRODUCT_ONLY_IMPORTS = ("CPlApplet", "CoInitialize", "CoUninitialize")
RESOURCES_OBJECT = "deskpulse.rc.res"
# When make_test_keys.sh makes the GnuPG key (2000-01-01 00:00:00 UTC), a
# release time before it (1980-01-01, the first a zip can hold), and dist.sh's
# time outside a git checkout (2024-01-01).
KEY_MADE = 946684800
BEFORE_THE_KEY = 315532800
FALLBACK_EPOCH = 1704067200
# The Debian packages of the tools an unsigned release is made with, by
# name, and by the start of a name where it carries the release's version
# (lld-14, python3.11-minimal on Debian 12): each must be in the bill of
# materials with the version dpkg gives for it on this machine.
TOOL_PACKAGES = ("gcc-mingw-w64-i686-posix", "g++-mingw-w64-i686-posix", "binutils-mingw-w64-i686", "wixl", "zip")
TOOL_PACKAGE_FAMILIES = ("lld-", "python3.")
# The record's property that names a tool's Debian package.
TOOL_PACKAGE = "deskpulse:tool:debian-package"
# How an ASCII-armoured detached signature begins.
ARMOUR_HEADER = b"-----BEGIN PGP SIGNATURE-----"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def make_release(source, build, folder, keys, log, **settings):
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("SIGN_", "GPG_")) and name not in ("WIXL", "OSSLSIGNCODE", "GNUPGHOME",
                                                                     "SOURCE_DATE_EPOCH")}
    env.update(settings)
    env.update(DESKPULSE_TREE=build, DESKPULSE_DIST_DIR=folder, GPG_KEY_ID=fingerprint(keys),
               GPG_KEY_FILE=os.path.join(keys, "gnupg-key.asc"),
               GPG_PASSPHRASE_FILE=os.path.join(keys, "password.txt"))
    with open(log, "wb") as out:
        return subprocess.run(["sh", os.path.join(source, "build-support", "dist.sh")], env=env,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT).returncode


def fingerprint(keys):
    with open(os.path.join(keys, "gnupg-fingerprint.txt")) as text:
        return text.read().strip()


def schema_validator(source):
    folder = subprocess.run(["sh", os.path.join(source, "tests", "support", "fetch-cyclonedx-schema.sh")],
                            capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if folder.returncode != 0:
        raise SystemExit(checks.cannot_run("the CycloneDX schemas could not be fetched: " + folder.stderr.strip()))
    folder = folder.stdout.strip()
    with open(os.path.join(folder, SCHEMA)) as text:
        schema = json.load(text)
    store = {}
    for name in REFERRED:
        with open(os.path.join(folder, name)) as text:
            referred = json.load(text)
        store[SCHEMA_BASE + name] = referred
        store[referred["$id"]] = referred
    resolver = jsonschema.RefResolver.from_schema(schema, store=store)
    return jsonschema.Draft7Validator(schema, resolver=resolver, format_checker=jsonschema.FormatChecker())


def schema_errors(validator, bom):
    return sorted("%s: %s" % ("/".join(str(part) for part in error.absolute_path), error.message)
                  for error in validator.iter_errors(bom))


def component(bom, name):
    found = [c for c in bom["components"] if c["name"] == name]
    return found[0] if len(found) == 1 else None


def parts(exe_component):
    """The executable's parts: its own objects, and libgcc's members."""
    objects, runtime = [], []
    for part in exe_component.get("components", []):
        if part["type"] == "library" and part["name"] == "libgcc":
            runtime += [member["name"] for member in part.get("components", [])]
        else:
            objects.append(part["name"])
    return sorted(objects), sorted(runtime)


def objdump_dlls(exe):
    """The DLL names in the executable's import table, as objdump reads it."""
    dump = subprocess.run(["i686-w64-mingw32-objdump", "-p", exe], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, check=True).stdout
    return sorted(re.findall(r"^\s*DLL Name: (\S+)$", dump, re.M), key=str.lower)


def operating_systems(bom):
    return sorted((c["name"] for c in bom["components"] if c["type"] == "operating-system"), key=str.lower)


def write_sbom(source, build, exe, map_path, scratch, name):
    """Runs the writer on one link; its exit status, output and document."""
    out = os.path.join(scratch, name + ".cdx.json")
    done = subprocess.run([sys.executable, os.path.join(source, "build-support", "release", "sbom.py"),
                           "--tree", build, "--source", source, "--exe", exe, "--map", map_path,
                           "--epoch", "1704067200", "--release-url", "https://example.invalid/",
                           "--payload", exe, "--out", out], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    bom = None
    if done.returncode == 0:
        with open(out) as text:
            bom = json.load(text)
    return done.returncode, done.stdout + done.stderr, bom


def gpg_verify(keys, signature, sums):
    """gpg --verify with the test's key; the fingerprint and time (seconds)
    of a good signature, or None, and what gpg said."""
    done = subprocess.run(["gpg", "--homedir", os.path.join(keys, "gnupg"), "--batch", "--status-fd", "1",
                           "--verify", signature, sums], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    good = [tuple(line.split()[2:5:2]) for line in done.stdout.splitlines() if line.startswith("[GNUPG:] VALIDSIG ")]
    return (good[0] if good and done.returncode == 0 else None), done.stderr.strip()


def installed_version(package):
    """The installed version of a Debian package, as dpkg gives it, or None."""
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    return done.stdout if done.returncode == 0 and done.stdout else None


def tool_packages(bom):
    """The build tools of the bill of materials as {package: version}."""
    found = {}
    for tool in bom["metadata"]["tools"]["components"]:
        said = {item["name"]: item["value"] for item in tool.get("properties", [])}
        if TOOL_PACKAGE in said:
            found[said[TOOL_PACKAGE].split(":")[0]] = tool.get("version")
    return found


def check_tools(report, bom):
    found = tool_packages(bom)
    for package in TOOL_PACKAGES:
        report.equal("the build tool package %s, with dpkg's version" % package, installed_version(package),
                     found.get(package))
    for family in TOOL_PACKAGE_FAMILIES:
        named = sorted(package for package in found if package.startswith(family))
        report.equal("the build tools of the packages %s*, each with dpkg's version" % family,
                     [(package, installed_version(package)) for package in named] or "one at least",
                     [(package, found[package]) for package in named])


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for option in ("--source", "--build", "--keys", "--scratch"):
        parser.add_argument(option, required=True)
    args = parser.parse_args(argv[1:])
    source, build, keys, scratch = (os.path.abspath(path) for path in (args.source, args.build, args.keys,
                                                                         args.scratch))
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    report = checks.Tally()

    releases = []
    for name in ("first", "second"):
        folder = os.path.join(scratch, name)
        status = make_release(source, build, folder, keys, folder + ".log")
        if not report.equal("dist.sh with a GnuPG key (%s run; log %s.log)" % (name, folder), 0, status):
            return report.end()
        releases.append(folder)
    first = releases[0]
    sboms = glob.glob(os.path.join(first, "*.cdx.json"))
    if not report.equal("bills of materials in the release", 1, len(sboms)):
        return report.end()
    sbom_name = os.path.basename(sboms[0])
    for name in (sbom_name, "SHA256SUMS.asc"):
        digests = []
        for folder in releases:
            with open(os.path.join(folder, name), "rb") as data:
                digests.append(sha256(data.read()))
        report.expect(digests[0] == digests[1], "%s of two runs" % name, "the same bytes",
                      "SHA-256 %s" % " and ".join(sorted(set(digests))))
    with open(sboms[0]) as text:
        bom = json.load(text)

    # The schema, and a copy that breaks it, so that the validator is seen to look.
    validator = schema_validator(source)
    report.equal("%s against the CycloneDX 1.6 schema" % sbom_name, [], schema_errors(validator, bom))
    broken = copy.deepcopy(bom)
    broken["components"][0]["hashes"][0]["alg"] = "SHA-257"
    report.expect(bool(schema_errors(validator, broken)), "a copy with the hash algorithm SHA-257",
                  "errors from the schema", schema_errors(validator, broken) or "no errors")

    # The hashes: the release's files, and what the zip holds.
    zips = glob.glob(os.path.join(first, "*.zip"))
    with zipfile.ZipFile(zips[0]) as archive:
        inside = {info.filename: archive.read(info.filename) for info in archive.infolist()}
    wanted = {}
    for path in zips + glob.glob(os.path.join(first, "*.msi")):
        with open(path, "rb") as data:
            wanted[os.path.basename(path)] = sha256(data.read())
    for name, data in inside.items():
        wanted[name] = sha256(data)
    got = {c["name"]: [h["content"] for h in c["hashes"] if h["alg"] == "SHA-256"]
           for c in bom["components"] if c["type"] == "file"}
    for name, digest in sorted(wanted.items()):
        report.equal("the SHA-256 of %s in the bill of materials" % name, [digest], got.get(name))

    # The executable's parts and the DLLs it imports.
    exe = os.path.join(build, WINDOWS, "deskpulse.exe")
    sources = sorted(glob.glob(os.path.join(source, "src", "**", "*.cpp"), recursive=True))
    own = sorted([os.path.basename(path) + ".obj" for path in sources] + [RESOURCES_OBJECT])
    exe_component = component(bom, "deskpulse.exe") or {}
    report.equal("deskpulse.exe's parts: an object per .cpp of src/ and the resources; no runtime",
                 (own, []), parts(exe_component))
    report.equal("deskpulse.exe's operating-system components: the DLLs objdump finds",
                 objdump_dlls(exe), operating_systems(bom))
    dropped = copy.deepcopy(bom)
    dropped["components"] = [c for c in dropped["components"] if c["name"].lower() != "ole32.dll"]
    report.expect(operating_systems(dropped) != objdump_dlls(exe),
                  "a copy without ole32.dll against the DLLs objdump finds", "a difference",
                  "%s against %s" % (operating_systems(dropped), objdump_dlls(exe)))

    # A planted object, and an executable that lacks the link's imports.
    status, said, planted = write_sbom(source, build, os.path.join(build, WINDOWS, "sbom_planted_fixture.exe"),
                                       os.path.join(build, WINDOWS, "sbom_planted_fixture.map"), scratch, "planted")
    if report.equal("the writer on the planted link (%s)" % said.strip(), 0, status):
        report.equal("the planted link's parts: the product's, the planted object, libgcc's helper",
                     (sorted(own + [PLANTED_OBJECT]), [PLANTED_RUNTIME]),
                     parts(component(planted, "sbom_planted_fixture.exe") or {}))
    status, said, _ = write_sbom(source, build, os.path.join(build, WINDOWS, "compiler_helpers_fixture.exe"),
                                 os.path.join(build, WINDOWS, "deskpulse.map"), scratch, "lacking")
    unnamed = [name for name in PRODUCT_ONLY_IMPORTS if not re.search(r"\b%s\b" % name, said)]
    report.expect(status != 0 and not unnamed,
                  "the writer on deskpulse's link map with an exe that does not import %s" %
                  ", ".join(PRODUCT_ONLY_IMPORTS), "a refusal naming each", "status %s: %s" % (status, said.strip()))

    check_tools(report, bom)

    # The signed checksums.
    sums, signature = os.path.join(first, "SHA256SUMS"), os.path.join(first, "SHA256SUMS.asc")
    with open(signature, "rb") as data:
        head = data.read(len(ARMOUR_HEADER))
    report.equal("SHA256SUMS.asc: an ASCII-armoured signature", ARMOUR_HEADER, head)
    good, said = gpg_verify(keys, signature, sums)
    commit_time = subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct"], capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL).stdout.strip()
    report.equal("gpg --verify SHA256SUMS.asc SHA256SUMS: the good signature's fingerprint and time, the last "
                 "commit's (%s)" % said, (fingerprint(keys), commit_time or str(FALLBACK_EPOCH)), good)
    # A release older than the key: the signature takes the key's time.
    older = os.path.join(scratch, "older")
    status = make_release(source, build, older, keys, older + ".log", SOURCE_DATE_EPOCH=str(BEFORE_THE_KEY))
    if report.equal("dist.sh at %d, before the key was made (log %s.log)" % (BEFORE_THE_KEY, older), 0, status):
        good, said = gpg_verify(keys, os.path.join(older, "SHA256SUMS.asc"), os.path.join(older, "SHA256SUMS"))
        report.equal("gpg --verify of that release's SHA256SUMS.asc: fingerprint and time, the key's own (%s)"
                     % said, (fingerprint(keys), str(KEY_MADE)), good)
    changed = os.path.join(scratch, "SHA256SUMS.changed")
    with open(sums, "rb") as data:
        text = bytearray(data.read())
    text[0] = ord("0") if text[0] != ord("0") else ord("1")
    with open(changed, "wb") as data:
        data.write(text)
    good, said = gpg_verify(keys, signature, changed)
    report.expect(good is None and "BAD signature" in said, "gpg --verify on a SHA256SUMS with its first byte changed",
                  "a BAD signature", said)
    return report.end()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
