#!/usr/bin/python3
"""Writes the release's bill of materials, CycloneDX 1.6 JSON, which is also
its build record.

    sbom.py --tree BUILD --source SOURCE --exe EXE --epoch SECONDS
            [--release-url URL] [--repository URL] --file PATH... --payload PATH... [--tool CMD...]
            [--map MAP] --out OUT

It gives:
  - the product: name, version, a pkg:generic package URL and the supplier
    as the executable's version record names it (CompanyName);
  - each release file (--file: the zip, the MSI) and each file inside them
    (--payload: deskpulse.exe, README.txt) with its SHA-256;
  - what deskpulse.exe is made of, read from the link map that lld wrote
    (MAP, by default the one beside the tree's executable): every object the
    link took, the project's own and the compiler's runtime (members of
    GCC's libgcc, the archive the tree's cache names), and the system DLLs
    the executable imports, read from EXE itself, as operating-system
    components. The functions the link bound through import libraries must
    be the ones EXE imports: a difference is an error, named;
  - the build tools, each with the Debian package and its exact version
    that holds the program: those the tree's cache names (compilers,
    windres, dlltool, lld, ninja, cmake) and --tool (wixl, zip, the Python,
    osslsigncode when it signs);
  - the source repository's address (--repository, as a vcs reference of
    the product), the source commit, whether the tree had changes against it, the time
    (SOURCE_DATE_EPOCH) and the download address when one was given (the
    MSI's link, and the manifests' addresses, come from it): with the tools' versions
    and the files' hashes, what a rebuild needs (verify_release.py
    reads them back with read_record).

The same inputs give the same bytes: no time but the release's, everything
in a fixed order. Python 3 standard library and pefile.
"""
import argparse
import collections
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import uuid

import pefile

PRODUCT = "deskpulse"
SPEC_VERSION = "1.6"
# The names of this project's own properties (CycloneDX asks for a prefix
# that says whose they are).
COMMIT = "deskpulse:build:commit"
SOURCE_TREE = "deskpulse:build:source-tree"
EPOCH = "deskpulse:build:source-date-epoch"
RELEASE_URL = "deskpulse:build:release-url"
PACKAGE = "deskpulse:tool:debian-package"
COMMAND = "deskpulse:tool:command"
# A tool no Debian package holds still gets a version field.
NOT_PACKAGED = "not from a Debian package"
# The cache entries of the Windows tree that name what built the executable.
CACHE_TOOLS = "DESKPULSE_BUILD_TOOLS"
CACHE_LIBGCC = "DESKPULSE_LIBGCC"
CACHE_VERSION = "CMAKE_PROJECT_VERSION"
MAP_BESIDE_EXE = os.path.join("src", "applet", "windows", "deskpulse.map")

# A line of lld's map that names one input section: address, size, alignment,
# then the input as "FILE:(SECTION)"; the symbols under it are indented further.
MAP_INPUT = re.compile(r"^[0-9a-f]{8} ([0-9a-f]{8}) +\d+ {9}(\S.*):\((.+)\)$")
MAP_SYMBOL = re.compile(r"^[0-9a-f]{8} [0-9a-f]{8} +\d+ {17}(\S.*)$")
# A stdcall or cdecl name as an import library member defines it: _Name@Bytes
# or _Name for the thunk, and the same after "__declspec(dllimport) " for the
# address slot (lld's map writes __imp__Name@Bytes so).
DECORATED = re.compile(r"^(?:__declspec\(dllimport\) )?_([A-Za-z_][A-Za-z0-9_]*?)(?:@\d+)?$")


def fail(message):
    raise SystemExit("sbom: " + message)


def sha256(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def read_cache(tree):
    """The entries of a CMake tree's cache, NAME to value."""
    entries = {}
    try:
        with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8") as cache:
            for line in cache:
                match = re.match(r"^([A-Za-z0-9_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
                if match:
                    entries[match.group(1)] = match.group(2)
    except OSError as error:
        fail("cannot read the cache of %s: %s" % (tree, error))
    return entries


def archive_members(path):
    """The member names of a Unix ar archive (GNU's long names included)."""
    with open(path, "rb") as archive:
        data = archive.read()
    if not data.startswith(b"!<arch>\n"):
        fail("%s is not an ar archive" % path)
    names, long_names, at = [], b"", 8
    while at + 60 <= len(data):
        header = data[at:at + 60]
        name, size = header[:16].rstrip(b" "), int(header[48:58])
        body = data[at + 60:at + 60 + size]
        if name == b"//":
            long_names = body
        elif name not in (b"/", b"/SYM64/"):
            if name.startswith(b"/") and name[1:].isdigit():
                start = int(name[1:])
                name = long_names[start:long_names.index(b"\n", start)]
            names.append(name.rstrip(b"/").decode("utf-8", "replace"))
        at += 60 + size + (size & 1)
    return names


def read_map(path):
    """The inputs of a link, from lld's map: an ordered mapping of each input
    file to its record: the bytes it gave, whether it is a member of an
    import library (it gave .idata sections), and the names it defines."""
    inputs = collections.OrderedDict()
    current = None
    try:
        with open(path, encoding="utf-8", errors="replace") as text:
            lines = text.read().splitlines()
    except OSError as error:
        fail("cannot read the link map %s: %s" % (path, error))
    if not lines or not lines[0].startswith("Address"):
        fail("%s is not a link map from lld (no header line)" % path)
    for line in lines[1:]:
        match = MAP_INPUT.match(line)
        if match:
            size, name, section = int(match.group(1), 16), match.group(2), match.group(3)
            current = inputs.setdefault(name, {"size": 0, "imports": False, "symbols": [], "sections": set()})
            current["size"] += size
            current["sections"].add(section)
            current["imports"] = current["imports"] or section.startswith(".idata$")
            continue
        match = MAP_SYMBOL.match(line)
        if match and current is not None:
            current["symbols"].append(match.group(1))
        elif not match:
            current = None
    return inputs


def linked_imports(inputs):
    """The functions the link bound through import libraries: each member
    that gives a hint/name entry (.idata$6) is one function, named by the
    thunk it defines in .text or by its address slot in .idata$5 (a call
    through __declspec(dllimport) needs no thunk)."""
    names = set()
    for record in inputs.values():
        if record["imports"] and ".idata$6" in record["sections"]:
            for symbol in record["symbols"]:
                match = DECORATED.match(symbol)
                if match:
                    names.add(match.group(1))
    return names


def exe_imports(exe):
    """The DLLs the executable imports, each with its functions, from its
    import table."""
    try:
        image = pefile.PE(exe)
    except (OSError, pefile.PEFormatError) as error:
        fail("cannot read %s: %s" % (exe, error))
    imports = collections.OrderedDict()
    for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", []):
        imports[entry.dll.decode("ascii")] = sorted(
            item.name.decode("ascii") if item.name else "#%d" % item.ordinal for item in entry.imports)
    return image, imports


def company_name(image, exe):
    """CompanyName from the executable's version record."""
    for infos in getattr(image, "FileInfo", []):
        for info in infos:
            for table in getattr(info, "StringTable", []):
                if b"CompanyName" in table.entries:
                    return table.entries[b"CompanyName"].decode("utf-8")
    fail("%s has no CompanyName in its version record" % exe)


def debian_package(path):
    """The Debian package that holds path (its real file) and the
    package's exact version, or None."""
    real = os.path.realpath(path)
    owner = subprocess.run(["dpkg-query", "-S", real], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if owner.returncode != 0:
        return None
    # "name[:arch]: /path"; a path held by several packages lists them with ", ".
    package = owner.stdout.splitlines()[0].split(": ", 1)[0].split(", ")[0]
    version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True,
                             stdin=subprocess.DEVNULL)
    if version.returncode != 0 or not version.stdout:
        return None
    return package, version.stdout


def find_program(command):
    if os.sep in command:
        return command if os.path.isfile(command) else None
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(folder or ".", command)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def tool_versions(commands):
    """Each command's record: its name (the command as given, without its
    folder), the Debian package that holds it and that package's version.
    A command that cannot be found is an error."""
    tools = []
    for command in commands:
        path = find_program(command)
        if path is None:
            fail("the build tool %s cannot be found" % command)
        found = debian_package(path)
        package, version = found if found else (NOT_PACKAGED, NOT_PACKAGED)
        tools.append({"name": os.path.basename(command), "command": command, "package": package,
                      "version": version})
    return tools


def tool_component(tool):
    component = {"type": "application", "name": tool["name"], "version": tool["version"]}
    if tool["package"] != NOT_PACKAGED:
        component["purl"] = "pkg:deb/debian/%s@%s" % (quote(tool["package"].split(":")[0]), quote(tool["version"]))
    component["properties"] = [{"name": COMMAND, "value": tool["command"]}, {"name": PACKAGE, "value": tool["package"]}]
    return component


def quote(text):
    """Percent-encoding for a package URL's name and version."""
    return "".join(c if c.isalnum() or c in ".-_~" else "%%%02X" % ord(c) for c in text)


def file_component(path, ref):
    return {"type": "file", "bom-ref": ref, "name": os.path.basename(path),
            "hashes": [{"alg": "SHA-256", "content": sha256(path)}]}


def link_components(inputs, libgcc, libgcc_package):
    """The executable's parts: the project's objects, then the compiler's
    runtime as one library with the members the link took from it. Import
    library members are left out: the DLLs stand for them."""
    runtime_members = set(archive_members(libgcc)) if libgcc else set()
    own, runtime = [], []
    for name, record in inputs.items():
        if record["imports"]:
            continue
        if name in runtime_members:
            runtime.append(name)
            continue
        # An object named on the command line comes with its folder in the
        # build tree, a member of an archive without one: the file's own
        # name says which source it was made from, wherever the tree is.
        name = os.path.basename(name)
        if any(component["name"] == name for component in own):
            fail("two objects of the link are named %s" % name)
        own.append({"type": "file", "bom-ref": "object:" + name, "name": name,
                    "properties": [{"name": "deskpulse:link:bytes", "value": str(record["size"])}]})
    own.sort(key=lambda component: component["name"])
    parts = own
    if runtime:
        package, version = libgcc_package or (NOT_PACKAGED, NOT_PACKAGED)
        library = {"type": "library", "bom-ref": "runtime:libgcc", "name": "libgcc", "version": version,
                   "description": "GCC's runtime helpers, linked from %s" % os.path.basename(libgcc),
                   "properties": [{"name": PACKAGE, "value": package}],
                   "components": [{"type": "file", "bom-ref": "runtime:libgcc:" + member, "name": member}
                                  for member in sorted(runtime)]}
        parts = parts + [library]
    return parts


def source_state(source):
    """The commit of the source tree and whether its tracked files differ
    from it; (None, None) outside a git checkout."""
    head = subprocess.run(["git", "-C", source, "rev-parse", "HEAD"], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    if head.returncode != 0:
        return None, None
    status = subprocess.run(["git", "-C", source, "status", "--porcelain", "--untracked-files=no"],
                            capture_output=True, text=True, stdin=subprocess.DEVNULL)
    return head.stdout.strip(), "clean" if status.returncode == 0 and not status.stdout.strip() else "modified"


def build_bom(args):
    cache = read_cache(args.tree)
    version = cache.get(CACHE_VERSION)
    if not version:
        fail("no %s in the cache of %s" % (CACHE_VERSION, args.tree))
    map_path = args.map or os.path.join(args.tree, MAP_BESIDE_EXE)
    inputs = read_map(map_path)
    image, imports = exe_imports(args.exe)
    bound, imported = linked_imports(inputs), {name for names in imports.values() for name in names}
    if bound != imported:
        said = []
        if bound - imported:
            said.append("the link (%s) binds %s, which %s does not import" % (
                map_path, ", ".join(sorted(bound - imported)), args.exe))
        if imported - bound:
            said.append("%s imports %s, which the link (%s) does not bind" % (
                args.exe, ", ".join(sorted(imported - bound)), map_path))
        fail("; ".join(said))
    libgcc = cache.get(CACHE_LIBGCC, "")
    tools = tool_versions([tool for tool in cache.get(CACHE_TOOLS, "").split(";") if tool] + args.tool)
    commit, tree_state = source_state(args.source)

    product = {"type": "application", "bom-ref": PRODUCT, "supplier": {"name": company_name(image, args.exe)},
               "name": PRODUCT, "version": version, "purl": "pkg:generic/%s@%s" % (PRODUCT, quote(version))}
    # Where the source is: the address given, the same for every build, not
    # the clone's own remote, which differs from clone to clone.
    if args.repository:
        product["externalReferences"] = [{"type": "vcs", "url": args.repository}]
    properties = []
    if commit:
        properties += [{"name": COMMIT, "value": commit}, {"name": SOURCE_TREE, "value": tree_state}]
    properties.append({"name": EPOCH, "value": str(args.epoch)})
    if args.release_url:
        properties.append({"name": RELEASE_URL, "value": args.release_url})

    exe_name = os.path.basename(args.exe)
    files, payload = [], []
    for path in args.file:
        files.append(file_component(path, "file:" + os.path.basename(path)))
    for path in args.payload:
        component = file_component(path, "payload:" + os.path.basename(path))
        if os.path.basename(path) == exe_name:
            component["components"] = link_components(inputs, libgcc,
                                                      debian_package(libgcc) if libgcc else None)
        payload.append(component)
    systems = [{"type": "operating-system", "bom-ref": "dll:" + dll.lower(), "name": dll,
                "description": "imported by %s: %s" % (exe_name, ", ".join(names))}
               for dll, names in sorted(imports.items(), key=lambda item: item[0].lower())]

    hashes = "".join(component["hashes"][0]["content"] for component in files + payload)
    timestamp = datetime.datetime.fromtimestamp(args.epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    bom = collections.OrderedDict([
        ("$schema", "http://cyclonedx.org/schema/bom-1.6.schema.json"),
        ("bomFormat", "CycloneDX"),
        ("specVersion", SPEC_VERSION),
        # The same release gives the same serial number; another release another.
        ("serialNumber", "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL, "%s/%s/%s" % (PRODUCT, version, hashes))),
        ("version", 1),
        ("metadata", {"timestamp": timestamp, "lifecycles": [{"phase": "build"}],
                      "tools": {"components": [tool_component(tool) for tool in tools]},
                      "component": product, "properties": properties}),
        ("components", files + payload + systems),
        ("dependencies", [{"ref": PRODUCT, "dependsOn": [c["bom-ref"] for c in files]}]
         + [{"ref": "payload:" + exe_name, "dependsOn": [c["bom-ref"] for c in systems]}]),
    ])
    return json.dumps(bom, indent=2, ensure_ascii=False) + "\n"


def read_record(path):
    """The build record in a bill of materials that this script wrote: the
    version, commit, source tree state, epoch and download address, the
    tools (name, package, version) and the SHA-256 of the release's files
    (files) and of the files inside them (payload), each name to hash.
    Raises ValueError with the reason when it cannot be read."""
    try:
        with open(path, encoding="utf-8") as text:
            bom = json.load(text)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as error:
        raise ValueError(str(error))
    try:
        if bom.get("bomFormat") != "CycloneDX":
            raise ValueError("bomFormat is %r, not CycloneDX" % bom.get("bomFormat"))
        metadata = bom["metadata"]
        properties = {item["name"]: item["value"] for item in metadata.get("properties", [])}
        if EPOCH not in properties:
            raise ValueError("it names no %s" % EPOCH)
        tools = []
        for tool in metadata["tools"]["components"]:
            said = {item["name"]: item["value"] for item in tool.get("properties", [])}
            tools.append({"name": tool["name"], "version": tool["version"], "command": said.get(COMMAND, tool["name"]),
                          "package": said.get(PACKAGE, NOT_PACKAGED)})
        hashes = {"file": collections.OrderedDict(), "payload": collections.OrderedDict()}
        for component in bom["components"]:
            kind = component.get("bom-ref", "").split(":", 1)[0]
            if kind in hashes:
                hashes[kind][component["name"]] = {h["alg"]: h["content"] for h in component["hashes"]}["SHA-256"]
        if not hashes["file"]:
            raise ValueError("it names no release file")
        vcs = [item["url"] for item in metadata["component"].get("externalReferences", []) if item["type"] == "vcs"]
        return {"version": metadata["component"]["version"], "commit": properties.get(COMMIT),
                "repository": vcs[0] if vcs else "",
                "source_tree": properties.get(SOURCE_TREE), "epoch": int(properties[EPOCH]),
                "release_url": properties.get(RELEASE_URL, ""), "tools": tools,
                "files": hashes["file"], "payload": hashes["payload"]}
    except (KeyError, TypeError, AttributeError, ValueError) as error:
        raise ValueError("it lacks %s" % error if isinstance(error, KeyError) else str(error))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tree", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--map")
    parser.add_argument("--epoch", required=True, type=int)
    parser.add_argument("--release-url", default="", help="RELEASE_URL as dist.sh was given it; none: not given")
    parser.add_argument("--repository", default="", help="the source repository's address")
    parser.add_argument("--file", action="append", default=[])
    parser.add_argument("--payload", action="append", default=[])
    parser.add_argument("--tool", action="append", default=[])
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv[1:])
    text = build_bom(args)
    with open(args.out, "w", encoding="utf-8") as out:
        out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
