#!/usr/bin/python3
"""The release's bill of materials and its signed checksums.

    check_sbom.py --source SOURCE_DIR --build BUILD_DIR --keys KEYS_DIR --scratch DIR

Makes the release twice with build-support/dist.sh from the Windows tree
BUILD_DIR, with the GnuPG key that make_test_keys.sh put in KEYS_DIR, into
two folders. Then:

  - the bill of materials and SHA256SUMS.asc are the same bytes in both;
  - the bill of materials validates against the CycloneDX 1.6 JSON schema
    with jsonschema and with the CycloneDX library's strict validator (both
    fetched once into the shared cache, tests/support/fetch-cyclonedx-schema.sh),
    and each refuses a copy with one field broken (the hash algorithm
    SHA-257, a purl that is an object);
  - every pkg:deb package URL parses, carries arch and distro (this
    platform's, from /etc/debian_version), and names a package installed
    at that version; one operating-system component names this platform;
  - the packages of the archives the link took members from, found here
    from the link command's libraries and the map's members (ar t, dpkg -S),
    are the bill of materials' linked packages, for the product's link and
    for the planted one (which adds libgcc's and user32's archives);
  - the zip and the MSI hold deskpulse.exe and README.txt as components, and
    every component is in the dependency graph; the release files and the
    files inside them carry the product's supplier;
  - its hashes are the files' own: the release's files, and the files
    inside the zip;
  - the executable's parts are the objects the project's sources make (one
    per .cpp under src/, and the resources), nothing of the compiler's
    runtime; its operating-system components are the DLLs that objdump
    finds in the executable's import table, and a copy of the bill of
    materials that lacks one is found out;
  - the same writer on a link with a planted object (sbom_planted_fixture)
    names that object and libgcc's __udivdi3 it needs;
  - the writer refuses a link map with another link's executable, each way
    (STALE_LINKS), and a link trace of another link;
  - the writer records a scratch repository's tree as clean, and as
    modified once a tracked file is changed;
  - SHA256SUMS.asc verifies with the key's fingerprint, and does not
    verify a SHA256SUMS with one byte changed.

Ends with "N passed, N failed"; exit status 1 when a check failed.
"""
import argparse
import collections
import copy
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import urllib.parse
import zipfile

import jsonschema

import checks
import release_maker

sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "build-support",
                                "release"))
from digests import sha256, sha256_stream  # noqa: E402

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
# The function the planted object calls through user32, which the product
# does not import.
PLANTED_IMPORT = "MessageBeep"
# A link map paired with another link's executable or trace: what the
# writer's refusal must name. The exe imports less than the map binds, or
# more, or the trace is not the map's link.
StaleLink = collections.namedtuple("StaleLink", "what map trace exe named")
STALE_LINKS = (
    StaleLink("an exe that imports none of the product's own functions", "deskpulse.map", "deskpulse.exe.trace",
              "compiler_helpers_fixture.exe", PRODUCT_ONLY_IMPORTS),
    StaleLink("an exe that imports one function more than the map binds", "deskpulse.map", "deskpulse.exe.trace",
              "sbom_planted_fixture.exe", (PLANTED_IMPORT,)),
    StaleLink("a map that binds one function more than the exe imports", "sbom_planted_fixture.map",
              "sbom_planted_fixture.exe.trace", "deskpulse.exe", (PLANTED_IMPORT,)),
    StaleLink("the product's map with the planted link's trace", "deskpulse.map", "sbom_planted_fixture.exe.trace",
              "deskpulse.exe", ("sbom_planted_fixture.exe.trace",)),
)
# A copy of the bill of materials with one field broken, for each validator.
def bad_alg(bom):
    walk_first_file(bom)["hashes"][0]["alg"] = "SHA-257"


def purl_not_string(bom):
    next(c for c in walk(bom["components"]) if "purl" in c)["purl"] = {"type": "deb"}


BROKEN_COPIES = (("the hash algorithm SHA-257", bad_alg), ("a purl that is an object", purl_not_string))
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


def make_release(source, build, folder, keys, log, **settings):
    """The release signed with the test's GnuPG key: None once made, else
    why not."""
    settings.update(GPG_KEY_ID=fingerprint(keys), GPG_KEY_FILE=os.path.join(keys, "gnupg-key.asc"),
                    GPG_PASSPHRASE_FILE=os.path.join(keys, "password.txt"))
    return release_maker.make(source, build, folder, settings, log)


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


def walk(components):
    for item in components:
        yield item
        yield from walk(item.get("components", []))


def walk_first_file(bom):
    return next(c for c in walk(bom["components"]) if c["type"] == "file" and "hashes" in c)


def component(bom, name):
    """The first component of that name, nested ones included (the exe
    with its parts is the zip's)."""
    found = [c for c in walk(bom["components"]) if c["name"] == name]
    return found[0] if found else None


def strict_validator(source):
    """The CycloneDX library's strict validator: a function of a bill of
    materials' path to (exit status, what it printed)."""
    folder = subprocess.run(["sh", os.path.join(source, "tests", "support", "fetch-cyclonedx-schema.sh"),
                             "--library"], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if folder.returncode != 0:
        raise SystemExit(checks.cannot_run("the CycloneDX library could not be installed: " + folder.stderr.strip()))
    script = os.path.join(source, "tests", "support", "cyclonedx_validate.js")

    def validate(path):
        done = subprocess.run(["node", script, folder.stdout.strip(), path], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        return done.returncode, (done.stdout + done.stderr).strip()[:400]
    return validate


def debian_release():
    """This platform's distro qualifier, from /etc/debian_version (12.8 on
    Debian 12 gives debian-12)."""
    with open("/etc/debian_version") as text:
        return "debian-" + text.read().strip().split(".")[0]


def purl_problems(bom, distro):
    """Each pkg:deb package URL that does not parse, lacks arch or distro,
    names another distro, or names a package not installed at its version."""
    problems = []
    for item in walk(bom["components"]):
        purl = item.get("purl", "")
        if not purl.startswith("pkg:deb/"):
            continue
        match = re.match(r"^pkg:deb/debian/([^@/?#]+)@([^?#]+)\?([^#]+)$", purl)
        if not match:
            problems.append("%s: does not parse" % purl)
            continue
        name, version = urllib.parse.unquote(match.group(1)), urllib.parse.unquote(match.group(2))
        qualifiers = urllib.parse.parse_qs(match.group(3))
        arch, said = qualifiers.get("arch", [None])[0], qualifiers.get("distro", [None])[0]
        if arch is None or said != distro:
            problems.append("%s: arch %s, distro %s (wanted %s)" % (purl, arch, said, distro))
            continue
        installed = installed_version("%s:%s" % (name, arch))
        if installed != version or item.get("version") != version:
            problems.append("%s: installed is %s, the component's version %s" % (purl, installed,
                                                                               item.get("version")))
    return problems


def link_archives(build, target, map_path):
    """The archives that hold the link map's archive members, found from
    the link command's libraries (-L, -l and archive paths) with ar t."""
    command = subprocess.run(["ninja", "-C", build, "-t", "commands", target], capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, check=True).stdout.splitlines()[-1]
    words = command.split(" && ")[1].split()
    folders = [word[2:] for word in words if word.startswith("-L")]
    archives = [os.path.join(build, word) for word in words if word.endswith(".a")]
    for word in words:
        if word.startswith("-l"):
            archives += [found for found in (os.path.join(folder, "lib%s.a" % word[2:]) for folder in folders)
                         if os.path.exists(found)][:1]
    with open(map_path) as text:
        members = set(re.findall(r"^[0-9a-f]{8} [0-9a-f]{8} +\d+ +([^\s/]+):\(", text.read(), re.M))
    used = set()
    for archive in archives:
        listed = subprocess.run(["i686-w64-mingw32-ar", "t", archive], capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, check=True).stdout.split()
        if members & set(listed):
            used.add(archive)
    return sorted(used)


def archive_packages(archives):
    """dpkg -S's package for each archive (none for the tree's own)."""
    found = set()
    for archive in archives:
        done = subprocess.run(["dpkg", "-S", os.path.realpath(archive)], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        if done.returncode == 0:
            found.add(done.stdout.split(":")[0].split(",")[0])
    return sorted(found)


def linked_packages(bom):
    """The packages the bill of materials says the link took code from."""
    return sorted(c["name"] for c in walk(bom["components"]) if c.get("purl", "").startswith("pkg:deb/")
                  and c.get("scope") == "required"
                  and any(p["name"] == "deskpulse:input:linked" for p in c.get("properties", [])))


def graph_problems(bom):
    """Components that are not in the dependency graph, and refs of the
    graph that name no component."""
    refs = {c["bom-ref"] for c in walk(bom["components"])} | {bom["metadata"]["component"]["bom-ref"]}
    graphed = set()
    for entry in bom["dependencies"]:
        graphed.add(entry["ref"])
        graphed.update(entry.get("dependsOn", []))
    return sorted("not in the graph: " + ref for ref in refs - graphed) + sorted(
        "no component: " + ref for ref in graphed - refs)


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


def dlls(bom):
    return sorted((c["name"] for c in bom["components"] if c["bom-ref"].startswith("dll:")), key=str.lower)


def write_sbom(source, build, exe, map_path, scratch, name, trace=None, tree_of=None):
    """Runs the writer on one link (with the release's zip as the file that
    holds the exe); its exit status, output and document."""
    out = os.path.join(scratch, name + ".cdx.json")
    holder = glob.glob(os.path.join(scratch, "first", "*.zip"))[0]
    done = subprocess.run([sys.executable, os.path.join(source, "build-support", "release", "sbom.py"),
                           "--tree", build, "--source", tree_of or source, "--exe", exe, "--map", map_path,
                           "--trace", trace or os.path.splitext(map_path)[0] + ".exe.trace",
                           "--epoch", "1704067200", "--release-url", "https://example.invalid/",
                           "--file", holder, "--payload", exe, "--out", out], capture_output=True, text=True,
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
    for tool in walk(bom["components"]):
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
        why = make_release(source, build, folder, keys, folder + ".log")
        if not report.expect(why is None, "dist.sh with a GnuPG key (%s run; log %s.log)" % (name, folder),
                             "a release", why or "made"):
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
            digests.append(sha256(os.path.join(folder, name)))
        report.expect(digests[0] == digests[1], "%s of two runs" % name, "the same bytes",
                      "SHA-256 %s" % " and ".join(sorted(set(digests))))
    with open(sboms[0]) as text:
        bom = json.load(text)

    # Both validators, each on the bill of materials and on copies with one
    # field broken, so that each is seen to look.
    validator, strict = schema_validator(source), strict_validator(source)
    report.equal("%s against the CycloneDX 1.6 schema (jsonschema)" % sbom_name, [], schema_errors(validator, bom))
    status, said = strict(sboms[0])
    report.equal("%s with the CycloneDX library's strict validator (%s)" % (sbom_name, said), 0, status)
    for what, breaks in BROKEN_COPIES:
        broken = copy.deepcopy(bom)
        breaks(broken)
        report.expect(bool(schema_errors(validator, broken)), "jsonschema on a copy with %s" % what,
                      "errors from the schema", schema_errors(validator, broken) or "no errors")
        path = os.path.join(scratch, "broken.cdx.json")
        with open(path, "w") as text:
            json.dump(broken, text)
        status, said = strict(path)
        report.equal("the strict validator on a copy with %s (%s)" % (what, said), 1, status)

    # The hashes: the release's files, and what the zip holds.
    zips = glob.glob(os.path.join(first, "*.zip"))
    msis = glob.glob(os.path.join(first, "*.msi"))
    wanted = {os.path.basename(path): sha256(path) for path in zips + msis}
    inside = []
    with zipfile.ZipFile(zips[0]) as archive:
        for info in archive.infolist():
            inside.append(info.filename)
            with archive.open(info) as entry:
                wanted[info.filename] = sha256_stream(entry)
    got = collections.defaultdict(set)
    for item in walk(bom["components"]):
        if item["type"] == "file" and "hashes" in item:
            got[item["name"]].update(h["content"] for h in item["hashes"] if h["alg"] == "SHA-256")
    for name, digest in sorted(wanted.items()):
        report.equal("the SHA-256 of %s in the bill of materials (each copy)" % name, {digest}, got.get(name))
    # What the zip and the MSI hold: the zip's own entries, in each.
    for path in zips + msis:
        holder = [c for c in bom["components"] if c["name"] == os.path.basename(path)]
        report.equal("the files %s holds, as its components" % os.path.basename(path), sorted(inside),
                     sorted(c["name"] for c in holder[0].get("components", [])) if holder else "no component")
    report.equal("components outside the dependency graph, and refs of it that name none", [],
                 graph_problems(bom))
    supplier = bom["metadata"]["component"].get("supplier")
    report.equal("the supplier of the release files and the files inside them: the product's",
                 [supplier] * (len(zips + msis) * (1 + len(inside))),
                 [c.get("supplier") for c in bom["components"] if c["type"] == "file"
                  for c in [c] + c.get("components", [])])
    report.expect(bool(bom["metadata"].get("authors") or bom["metadata"].get("supplier")),
                  "the bill of materials' authors or supplier", "one given",
                  {k: bom["metadata"].get(k) for k in ("authors", "supplier")})

    # The Debian packages and the platform.
    distro = debian_release()
    report.equal("the pkg:deb package URLs that do not parse, lack arch or distro %s, or name no installed "
                 "version" % distro, [], purl_problems(bom, distro))
    platforms = [(c["name"], c.get("version")) for c in bom["components"] if c["type"] == "operating-system"]
    report.equal("the operating-system components: this platform", [("debian", distro.split("-")[1])], platforms)
    exe = os.path.join(build, WINDOWS, "deskpulse.exe")
    product_link = archive_packages(link_archives(build, os.path.join(WINDOWS, "deskpulse.exe"),
                                                  os.path.join(build, WINDOWS, "deskpulse.map")))
    report.equal("the packages of the archives the product's link took members from (ar t, dpkg -S)",
                 product_link, linked_packages(bom))

    # The executable's parts and the DLLs it imports.
    sources = sorted(glob.glob(os.path.join(source, "src", "**", "*.cpp"), recursive=True))
    own = sorted([os.path.basename(path) + ".obj" for path in sources] + [RESOURCES_OBJECT])
    exe_component = component(bom, "deskpulse.exe") or {}
    report.equal("deskpulse.exe's parts: an object per .cpp of src/ and the resources; no runtime",
                 (own, []), parts(exe_component))
    report.equal("deskpulse.exe's DLL components: the DLLs objdump finds", objdump_dlls(exe), dlls(bom))
    dropped = copy.deepcopy(bom)
    dropped["components"] = [c for c in dropped["components"] if c["name"].lower() != "ole32.dll"]
    report.expect(dlls(dropped) != objdump_dlls(exe),
                  "a copy without ole32.dll against the DLLs objdump finds", "a difference",
                  "%s against %s" % (dlls(dropped), objdump_dlls(exe)))

    # A planted object and library.
    planted_exe = os.path.join(build, WINDOWS, "sbom_planted_fixture.exe")
    planted_map = os.path.join(build, WINDOWS, "sbom_planted_fixture.map")
    status, said, planted = write_sbom(source, build, planted_exe, planted_map, scratch, "planted")
    if report.equal("the writer on the planted link (%s)" % said.strip(), 0, status):
        report.equal("the planted link's parts: the product's, the planted object, libgcc's helper",
                     (sorted(own + [PLANTED_OBJECT]), [PLANTED_RUNTIME]),
                     parts(component(planted, "sbom_planted_fixture.exe") or {}))
        report.equal("the planted link's DLL components: the DLLs objdump finds", objdump_dlls(planted_exe),
                     dlls(planted))
        wanted = archive_packages(link_archives(build, os.path.join(WINDOWS, "sbom_planted_fixture.exe"),
                                                planted_map))
        report.expect(wanted != product_link and linked_packages(planted) == wanted,
                      "the packages of the archives the planted link took members from (ar t, dpkg -S)",
                      "%s, more than the product's %s" % (wanted, product_link), linked_packages(planted))

    # Links paired wrongly, and the source tree's state.
    for case in STALE_LINKS:
        status, said, _ = write_sbom(source, build, os.path.join(build, WINDOWS, case.exe),
                                     os.path.join(build, WINDOWS, case.map), scratch, "stale",
                                     trace=os.path.join(build, WINDOWS, case.trace))
        unnamed = [name for name in case.named if not re.search(r"\b%s\b" % re.escape(name), said)]
        report.expect(status != 0 and not unnamed, "the writer on %s (%s with %s)" % (case.what, case.map, case.exe),
                      "a refusal naming %s" % ", ".join(case.named), "status %s: %s" % (status, said.strip()))
    repository = os.path.join(scratch, "repository")
    os.makedirs(repository)
    for command in (["init", "-q"], ["add", "."], ["-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                                   "commit", "-q", "-m", "one file"]):
        if command[0] == "add":
            with open(os.path.join(repository, "tracked.txt"), "w") as text:
                text.write("as committed\n")
        subprocess.run(["git", "-C", repository] + command, check=True, capture_output=True,
                       stdin=subprocess.DEVNULL)
    for what, change, state in (("as committed", None, "clean"), ("a tracked file changed", "tracked.txt", "modified")):
        if change:
            with open(os.path.join(repository, change), "a") as text:
                text.write("changed\n")
        status, said, tree_bom = write_sbom(source, build, exe, os.path.join(build, WINDOWS, "deskpulse.map"),
                                            scratch, "tree", tree_of=repository)
        properties = {p["name"]: p["value"] for p in (tree_bom or {"metadata": {}})["metadata"].get("properties", [])}
        report.equal("the source tree recorded for a repository %s (%s)" % (what, said.strip()), state,
                     properties.get("deskpulse:build:source-tree"))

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
    why = make_release(source, build, older, keys, older + ".log", SOURCE_DATE_EPOCH=str(BEFORE_THE_KEY))
    if report.expect(why is None, "dist.sh at %d, before the key was made (log %s.log)" % (BEFORE_THE_KEY, older),
                     "a release", why or "made"):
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
