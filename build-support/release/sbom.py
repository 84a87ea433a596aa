#!/usr/bin/python3
"""Writes the release's bill of materials, CycloneDX 1.6 JSON, which is also
its build record.

    sbom.py --tree BUILD --source SOURCE --exe EXE --epoch SECONDS
            [--release-url URL] [--release-homepage URL] [--repository URL] --file PATH... --payload PATH... [--tool CMD...]
            [--map MAP [--trace TRACE]] --out OUT

It gives:
  - the product: name, version, a pkg:generic package URL and the supplier
    as the executable's version record names it (CompanyName), who is also
    the supplier and author of the bill of materials and of every
    component the project makes; the writer itself (this script, at the
    product's version) as the tool that wrote it;
  - each release file (--file: the zip, the MSI) with its SHA-256, holding
    as components of its own the files inside it (--payload: deskpulse.exe,
    README.txt) with theirs;
  - what deskpulse.exe is made of, read from the link map that lld wrote
    (MAP, by default the one beside the tree's executable): every object the
    link took, the project's own and the compiler's runtime (members of
    GCC's libgcc, the archive the tree's cache names), and the system DLLs
    the executable imports, read from EXE itself. The functions the link
    bound through import libraries must be the ones EXE imports, both ways:
    a difference is an error, named;
  - every Debian package whose files made the release's bytes, each with a
    pkg:deb package URL qualified by its architecture and the build
    platform's release (distro=debian-12), and that platform as an
    operating-system component (/etc/os-release):
      - went into the executable (scope "required"): the archives the link
        loaded code from, as lld's own report of the link names them
        (TRACE, by default the one beside the map's executable; every input
        of the map must be in it), and the headers the compiler read for
        the link's objects (the tree's dependency log, ninja -t deps);
      - made the bytes (scope "excluded", not shipped): the programs the
        tree's cache names (compilers with the programs they run, windres,
        dlltool, lld, ninja, cmake, the Python of the checksum step) and
        --tool (wixl, zip, the Python, osslsigncode when it signs), the
        shared libraries each of them is linked against (its ELF NEEDED
        entries), and the Python modules the checksum and MSI steps import
        (loaded by the Python that runs each);
  - the dependency graph: the product on its release files, each release
    file on what it holds and on the packages of the release step, the
    executable on its DLLs, its parts and the packages of its build, each
    program's package on its libraries' packages, every other component on
    nothing;
  - the source repository's address (--repository, as a vcs reference of
    the product), the source commit, whether the tree had changes against it, the time
    (SOURCE_DATE_EPOCH) and the download address when one was given (the
    MSI's link, and the manifests' addresses, come from it): with the tools'
    and packages' versions and the files' hashes, what a rebuild needs
    (verify_release.py reads them back with read_record).

The same inputs give the same bytes: no time but the release's, everything
in a fixed order. Python 3 standard library and pefile.
"""
import argparse
import collections
import datetime
import json
import os
import re
import subprocess
import sys
import urllib.parse
import uuid

import pefile

from digests import sha256  # beside this script

PRODUCT = "deskpulse"
SPEC_VERSION = "1.6"
# The names of this project's own properties (CycloneDX asks for a prefix
# that says whose they are).
COMMIT = "deskpulse:build:commit"
SOURCE_TREE = "deskpulse:build:source-tree"
EPOCH = "deskpulse:build:source-date-epoch"
RELEASE_URL = "deskpulse:build:release-url"
RELEASE_HOMEPAGE = "deskpulse:build:release-homepage"
PACKAGE = "deskpulse:tool:debian-package"
COMMAND = "deskpulse:tool:command"
# Why a Debian package is in the bill of materials: the archive the link
# loaded code from, the number of headers the compiler read from it, the
# program it is a shared library of, the step whose Python modules it holds.
LINKED = "deskpulse:input:linked"
HEADERS = "deskpulse:input:headers"
LIBRARY_OF = "deskpulse:input:library-of"
MODULES = "deskpulse:input:python-modules"
# A package whose files are in the executable's bytes, and one whose
# programs made the bytes without being shipped.
IN_THE_BYTES, MADE_THE_BYTES = "required", "excluded"
# A tool no Debian package holds still gets a version field.
NOT_PACKAGED = "not from a Debian package"
# The cache entries of the Windows tree that name what built the executable.
CACHE_TOOLS = "DESKPULSE_BUILD_TOOLS"
CACHE_LIBGCC = "DESKPULSE_LIBGCC"
CACHE_VERSION = "CMAKE_PROJECT_VERSION"
CACHE_MAKE = "CMAKE_MAKE_PROGRAM"
CACHE_SOURCE = "CMAKE_HOME_DIRECTORY"
CACHE_PYTHON = "Python3_EXECUTABLE"
MAP_BESIDE_EXE = os.path.join("src", "applet", "windows", "deskpulse.map")
# The link rule writes lld's --verbose report to the executable's name and this.
TRACE_SUFFIX = ".trace"
EXE_IN_TREE = os.path.join("src", "applet", "windows", "deskpulse.exe")
# The Python scripts that write bytes of the release: the executable's header
# checksum (in the source tree) and the MSI (beside this script).
EXE_STEP_SCRIPT = os.path.join("src", "applet", "windows", "pe_checksum.py")
MSI_STEP_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "build_msi.py")
WRITER = os.path.join("build-support", "release", "sbom.py")
PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OS_RELEASE = "/etc/os-release"

# A line of lld's map that names one input section: address, size, alignment,
# then the input as "FILE:(SECTION)"; the symbols under it are indented further.
MAP_INPUT = re.compile(r"^[0-9a-f]{8} ([0-9a-f]{8}) +\d+ {9}(\S.*):\((.+)\)$")
MAP_SYMBOL = re.compile(r"^[0-9a-f]{8} [0-9a-f]{8} +\d+ {17}(\S.*)$")
# lld's --verbose lines: each file it opened ("Reading FILE", an archive's
# members as ARCHIVE(MEMBER)) and each member it took code from ("Loaded
# ARCHIVE(MEMBER) for SYMBOL", the archive by its file name).
TRACE_READ = re.compile(r"^\S+: Reading (.+)$")
TRACE_LOADED = re.compile(r"^\S+: Loaded (.+)\(([^()]+)\) for .+$")
# The lines of the programs' tools that say what a program needs and where.
NEEDED = re.compile(r"\(NEEDED\)\s+Shared library: \[(.+)\]")
LDD_FOUND = re.compile(r"^\s*(\S+) => (/\S+)", re.M)
LDD_LOADER = re.compile(r"^\s*(/\S+) \(0x", re.M)
# Run by the Python of a step: loads its script as a module (its main does
# not run) and prints the file of every module then loaded, one a line.
MODULE_FILES = ("import os, runpy, sys\n"
                "sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])))\n"
                "runpy.run_path(sys.argv[1], run_name='imports_of_the_step')\n"
                "print('\\n'.join(sorted({getattr(m, '__file__', None) or '' for m in list(sys.modules.values())}"
                " - {''})))\n")
# A stdcall or cdecl name as an import library member defines it: _Name@Bytes
# or _Name for the thunk, and the same after "__declspec(dllimport) " for the
# address slot (lld's map writes __imp__Name@Bytes so).
DECORATED = re.compile(r"^(?:__declspec\(dllimport\) )?_([A-Za-z_][A-Za-z0-9_]*?)(?:@\d+)?$")


def fail(message):
    raise SystemExit("sbom: " + message)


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
    """The Debian package that holds path (as owners names it) and the
    package's exact version, or None."""
    package = owners([path])[path]
    if package is None:
        return None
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


def quote(text):
    """Percent-encoding for a package URL's name and version."""
    return "".join(c if c.isalnum() or c in ".-_~" else "%%%02X" % ord(c) for c in text)


def file_component(path, ref, ours):
    """A file the project makes, with its supplier and version (ours)."""
    return dict([("type", "file"), ("bom-ref", ref)] + list(ours.items()) + [
        ("name", os.path.basename(path)), ("hashes", [{"alg": "SHA-256", "content": sha256(path)}])])


def deb_purl(namespace, package, distro):
    return "pkg:deb/%s/%s@%s?arch=%s&distro=%s" % (namespace, quote(package["name"]), quote(package["version"]),
                                                   quote(package["arch"]), quote(distro))


def parse_deb_purl(purl):
    """NAME, VERSION and the qualifiers of a pkg:deb package URL, or None."""
    match = re.match(r"^pkg:deb/[^/]+/([^@/?#]+)@([^?#]+)\?([^#]+)$", purl if isinstance(purl, str) else "")
    if not match:
        return None
    qualifiers = dict(item.partition("=")[::2] for item in match.group(3).split("&"))
    return (urllib.parse.unquote(match.group(1)), urllib.parse.unquote(match.group(2)),
            {key: urllib.parse.unquote(value) for key, value in qualifiers.items()})


def note(packages, key, scope, said=None):
    """Records a Debian package (dpkg -S's name) with why it is there;
    a package in the bytes stays so."""
    entry = packages.setdefault(key, {"scope": MADE_THE_BYTES, "properties": [], "needs": set()})
    if scope == IN_THE_BYTES:
        entry["scope"] = IN_THE_BYTES
    if said and said not in entry["properties"]:
        entry["properties"].append(said)


def outside(path, folders):
    return not any(os.path.abspath(path).startswith(os.path.abspath(folder) + os.sep) for folder in folders)


def packaged(paths, what, folders):
    """The packages of paths; a path outside folders (the trees) that no
    package holds is an error: the bill of materials could not name it."""
    held = owners(paths)
    lost = sorted(path for path, key in held.items() if key is None and outside(path, folders))
    if lost:
        fail("no Debian package holds %s, %s" % (", ".join(lost), what))
    return held


def note_programs(commands, packages, unpackaged):
    """Notes each command's package and its shared libraries' packages;
    the keys of the commands' packages. A command no package holds is
    named in unpackaged."""
    paths = {}
    for command in commands:
        paths[command] = find_program(command)
        if paths[command] is None:
            fail("the build tool %s cannot be found" % command)
    libraries = {command: shared_libraries(os.path.realpath(path)) for command, path in paths.items()}
    held = owners(list(paths.values()))
    held.update(packaged([path for found in libraries.values() for path in found], "a shared library of a build tool",
                         []))
    keys = []
    for command in commands:
        key = held[paths[command]]
        if key is None:
            unpackaged.append(command)
            continue
        note(packages, key, MADE_THE_BYTES, (COMMAND, command))
        keys.append(key)
        for library in libraries[command]:
            if held[library] != key:
                note(packages, held[library], MADE_THE_BYTES, (LIBRARY_OF, os.path.basename(command)))
                packages[key]["needs"].add(held[library])
    return keys


def note_modules(python, script, packages, folders):
    """Notes the packages of the modules a step's script imports; their keys."""
    files = module_files(python, script)
    held = packaged(files, "a module that %s imports" % os.path.basename(script), folders)
    counts = collections.Counter(key for key in held.values() if key)
    for key, count in sorted(counts.items()):
        note(packages, key, MADE_THE_BYTES, (MODULES, "%s: %d files" % (os.path.basename(script), count)))
    return sorted(counts)


def link_components(inputs, libgcc, libgcc_package, ours):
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
        own.append(dict([("type", "file"), ("bom-ref", "object:" + name)] + list(ours.items()) + [
            ("name", name), ("properties", [{"name": "deskpulse:link:bytes", "value": str(record["size"])}])]))
    own.sort(key=lambda component: component["name"])
    parts = own
    if runtime:
        package, version = libgcc_package or (NOT_PACKAGED, NOT_PACKAGED)
        library = {"type": "library", "bom-ref": "runtime:libgcc", "scope": IN_THE_BYTES, "name": "libgcc",
                   "version": version,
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


def read_trace(path, tree):
    """The files a link took, from lld's --verbose report: each object it
    read whole, and each archive it loaded members from, as its path (the
    tree's own made absolute) to the names of the members it loaded (none
    for an object). An archive read but never loaded from gave nothing."""
    try:
        with open(path, encoding="utf-8", errors="replace") as text:
            lines = text.read().splitlines()
    except OSError as error:
        fail("cannot read the link trace %s: %s" % (path, error))
    read, loaded = [], collections.OrderedDict()
    for line in lines:
        match = TRACE_LOADED.match(line)
        if match:
            loaded.setdefault(match.group(1), []).append(match.group(2))
            continue
        match = TRACE_READ.match(line)
        if match and not match.group(1).endswith(")"):
            read.append(match.group(1))
    if not read:
        fail("%s is not lld's report of a link (it names no file read)" % path)
    by_name, inputs = {}, collections.OrderedDict()
    for name in read:
        by_name.setdefault(os.path.basename(name), set()).add(name)
    for name in read:
        with open(os.path.join(tree, name), "rb") as data:
            archive = data.read(8) == b"!<arch>\n"
        if not archive:
            inputs[name] = []
    for archive, members in loaded.items():
        paths = sorted(by_name.get(os.path.basename(archive), ()))
        if len(paths) != 1:
            fail("%s loads from %s, which it read %s" % (path, archive, "as " + " and ".join(paths) if paths
                                                          else "nowhere"))
        inputs[paths[0]] = members
    return inputs


def check_trace(inputs, map_inputs, trace_path, map_path):
    """Every input of the link map must be a file or member the trace says
    the link took: a trace of another link is refused."""
    taken = set(name for name, members in inputs.items() if not members)
    taken.update(member for members in inputs.values() for member in members)
    strays = sorted(name for name in map_inputs if name not in taken)
    if strays:
        fail("the link map %s names %s, which the link trace %s did not take: they are not of one link" % (
            map_path, ", ".join(strays), trace_path))


def owners(paths):
    """The Debian package (dpkg's name, with :ARCH where dpkg gives one)
    that holds each path, or None; tried as given, as its real path, and
    each with /usr added or taken away (a merged /usr holds a file under
    both, dpkg under one)."""
    forms = collections.OrderedDict()
    for path in paths:
        tried = [os.path.realpath(path), path]
        tried += [form[len("/usr"):] if form.startswith("/usr/") else "/usr" + form for form in tried]
        forms[path] = list(collections.OrderedDict.fromkeys(tried))
    everything = sorted({form for tried in forms.values() for form in tried})
    held = {}
    if everything:
        done = subprocess.run(["dpkg-query", "-S"] + everything, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        for line in done.stdout.splitlines():
            packages, said, file = line.partition(": ")
            if said and not line.startswith("diversion "):
                held.setdefault(file, packages.split(", ")[0])
    return {path: next((held[form] for form in tried if form in held), None) for path, tried in forms.items()}


def installed_packages(keys):
    """dpkg's name, architecture and version for each package, by the key
    dpkg -S gave (NAME or NAME:ARCH). A package it does not know is an
    error."""
    keys = sorted(set(keys))
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Architecture}\t${Version}\n"]
                          + keys, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    found = [line.split("\t") for line in done.stdout.splitlines() if line.count("\t") == 2]
    packages = {}
    for key in keys:
        name, _, arch = key.partition(":")
        matches = [entry for entry in found if entry[0] == name and arch in ("", entry[1])]
        if len(matches) != 1:
            fail("dpkg-query gives %d installed packages for %s" % (len(matches), key))
        packages[key] = {"name": matches[0][0], "arch": matches[0][1], "version": matches[0][2]}
    return packages


def shared_libraries(program):
    """The shared libraries an ELF program is linked against (its NEEDED
    entries), as ldd finds them; none for a file that is no ELF program."""
    dynamic = subprocess.run(["readelf", "-d", program], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    names = NEEDED.findall(dynamic.stdout) if dynamic.returncode == 0 else []
    if not names:
        return []
    listing = subprocess.run(["ldd", program], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    where = dict(LDD_FOUND.findall(listing.stdout))
    where.update((os.path.basename(path), path) for path in LDD_LOADER.findall(listing.stdout))
    lost = [name for name in names if name not in where]
    if lost:
        fail("ldd does not find %s, which %s needs" % (", ".join(lost), program))
    return [where[name] for name in names]


def module_files(python, script):
    """The files of the modules a Python script imports, as the Python
    that runs it finds them."""
    done = subprocess.run([python, "-c", MODULE_FILES, script], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        fail("cannot list the modules %s imports with %s: %s" % (script, python, done.stderr.strip()[-300:]))
    return [os.path.abspath(line) for line in done.stdout.splitlines() if line]


def header_files(tree, make_program, target, objects):
    """The headers outside the trees that the compiler read for the link's
    objects (those of the target's inputs whose file name the link took),
    from the tree's dependency log."""
    inputs = subprocess.run([make_program, "-C", tree, "-t", "inputs", target], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL)
    if inputs.returncode != 0:
        fail("%s -t inputs %s in %s failed: %s" % (make_program, target, tree, inputs.stderr.strip()))
    names = {os.path.basename(name) for name in objects}
    built = [line for line in inputs.stdout.splitlines() if os.path.basename(line) in names]
    headers = set()
    if built:
        deps = subprocess.run([make_program, "-C", tree, "-t", "deps"] + built, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        if deps.returncode != 0:
            fail("%s -t deps in %s failed: %s" % (make_program, tree, deps.stderr.strip()))
        headers = {line.strip() for line in deps.stdout.splitlines() if line.startswith("    /")}
    return sorted(headers)


def build_platform():
    """The build platform as an operating-system component, and the distro
    qualifier of its packages' URLs (ID-VERSION_ID: debian-12)."""
    fields = {}
    try:
        with open(OS_RELEASE, encoding="utf-8") as text:
            for line in text:
                name, said, value = line.strip().partition("=")
                if said:
                    fields[name] = value.strip("\"'")
    except OSError as error:
        fail("cannot read %s: %s" % (OS_RELEASE, error))
    if not fields.get("ID") or not fields.get("VERSION_ID"):
        fail("%s gives no ID and VERSION_ID: the packages' distro cannot be named" % OS_RELEASE)
    distro = "%s-%s" % (fields["ID"], fields["VERSION_ID"])
    return {"type": "operating-system", "bom-ref": "platform:" + distro, "name": fields["ID"],
            "version": fields["VERSION_ID"],
            "description": "the build platform, %s" % fields.get("PRETTY_NAME", distro)}, fields["ID"], distro


def dependency(component, depends_on=()):
    return {"ref": component["bom-ref"], "dependsOn": list(depends_on)}


def build_bom(args):
    cache = read_cache(args.tree)
    version = cache.get(CACHE_VERSION)
    if not version:
        fail("no %s in the cache of %s" % (CACHE_VERSION, args.tree))
    map_path = args.map or os.path.join(args.tree, MAP_BESIDE_EXE)
    trace_path = args.trace or (os.path.splitext(map_path)[0] + ".exe" + TRACE_SUFFIX if args.map
                                else os.path.join(args.tree, EXE_IN_TREE + TRACE_SUFFIX))
    inputs = read_map(map_path)
    loaded = read_trace(trace_path, args.tree)
    check_trace(loaded, inputs, trace_path, map_path)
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
    commit, tree_state = source_state(args.source)
    platform, namespace, distro = build_platform()
    # The project's own files: the build tree, the source tree it was
    # configured from, the one given (a check's scratch copy) and this
    # script's own.
    trees = [args.tree, cache.get(CACHE_SOURCE, args.source), args.source, PROJECT_ROOT]

    # The Debian packages: those of the executable's build, then those of
    # the release step.
    packages, unpackaged = collections.OrderedDict(), []
    exe_keys = note_programs([tool for tool in cache.get(CACHE_TOOLS, "").split(";") if tool], packages, unpackaged)
    files_taken = [os.path.join(args.tree, name) for name in loaded]
    held = packaged(files_taken, "an input of the link (%s)" % trace_path, trees)
    for path, key in held.items():
        if key:
            note(packages, key, IN_THE_BYTES, (LINKED, os.path.normpath(path)))
            exe_keys.append(key)
    target = os.path.relpath(trace_path[:-len(TRACE_SUFFIX)], args.tree)
    objects = [name for name, members in loaded.items() if not members]
    objects += [member for members in loaded.values() for member in members]
    headers = [path for path in header_files(args.tree, cache.get(CACHE_MAKE, "ninja"), target, objects)
               if outside(path, trees)]
    held = packaged(headers, "a header of the link's objects", trees)
    for key, count in sorted(collections.Counter(held.values()).items()):
        note(packages, key, IN_THE_BYTES, (HEADERS, str(count)))
        exe_keys.append(key)
    exe_keys += note_modules(cache.get(CACHE_PYTHON, sys.executable), os.path.join(trees[1], EXE_STEP_SCRIPT),
                             packages, trees)
    release_keys = note_programs(args.tool, packages, unpackaged)
    release_keys += note_modules(sys.executable, MSI_STEP_SCRIPT, packages, trees)
    installed = installed_packages(packages)
    refs = {key: "deb:%s:%s" % (installed[key]["name"], installed[key]["arch"]) for key in packages}
    debs = []
    for key in sorted(packages, key=lambda key: refs[key]):
        entry, package = packages[key], installed[key]
        kind = "application" if any(said[0] == COMMAND for said in entry["properties"]) else "library"
        properties = [{"name": name, "value": value} for name, value in sorted(entry["properties"])]
        debs.append({"type": kind, "bom-ref": refs[key], "name": package["name"], "version": package["version"],
                     "scope": entry["scope"], "purl": deb_purl(namespace, package, distro),
                     "properties": [{"name": PACKAGE, "value": key}] + properties})
    for command in unpackaged:
        debs.append({"type": "application", "bom-ref": "tool:" + os.path.basename(command),
                     "name": os.path.basename(command), "version": NOT_PACKAGED, "scope": MADE_THE_BYTES,
                     "properties": [{"name": COMMAND, "value": command}, {"name": PACKAGE, "value": NOT_PACKAGED}]})

    supplier = {"name": company_name(image, args.exe)}
    ours = collections.OrderedDict([("supplier", supplier), ("version", version)])
    product = {"type": "application", "bom-ref": PRODUCT, "supplier": supplier,
               "name": PRODUCT, "version": version, "purl": "pkg:generic/%s@%s" % (PRODUCT, quote(version))}
    # Where the source is: the address given, the same for every build, not
    # the clone's own remote, which differs from clone to clone.
    if args.repository:
        product["externalReferences"] = [{"type": "vcs", "url": args.repository}]
    writer = {"type": "application", "supplier": supplier, "name": os.path.basename(WRITER), "version": version,
              "description": "%s's bill of materials writer, %s" % (PRODUCT, WRITER),
              "purl": "pkg:generic/%s@%s#%s" % (PRODUCT, quote(version), WRITER)}
    properties = []
    if commit:
        properties += [{"name": COMMIT, "value": commit}, {"name": SOURCE_TREE, "value": tree_state}]
    properties.append({"name": EPOCH, "value": str(args.epoch)})
    if args.release_url:
        properties.append({"name": RELEASE_URL, "value": args.release_url})
    if args.release_homepage:
        properties.append({"name": RELEASE_HOMEPAGE, "value": args.release_homepage})

    # The release files, each holding the files inside it; the executable's
    # parts are under its first copy, and every copy depends on them.
    exe_name = os.path.basename(args.exe)
    systems = [{"type": "library", "bom-ref": "dll:" + dll.lower(), "scope": IN_THE_BYTES, "name": dll,
                "description": "the system's own DLL, imported by %s: %s" % (exe_name, ", ".join(names))}
               for dll, names in sorted(imports.items(), key=lambda item: item[0].lower())]
    parts = link_components(inputs, libgcc, debian_package(libgcc) if libgcc else None, ours)
    exe_needs = [c["bom-ref"] for c in systems + parts] + sorted({refs[key] for key in exe_keys})
    release_needs = sorted({refs[key] for key in release_keys} | {d["bom-ref"] for d in debs
                                                                    if d["bom-ref"].startswith("tool:")})
    files, graph, nested = [], [], []
    for path in args.file:
        container = file_component(path, "file:" + os.path.basename(path), ours)
        container["components"] = []
        for inner in args.payload:
            component = file_component(inner, "payload:%s/%s" % (os.path.basename(path), os.path.basename(inner)),
                                       ours)
            if os.path.basename(inner) == exe_name:
                if not any(os.path.basename(inner) == c["name"] for c in nested):
                    component["components"] = parts
                graph.append(dependency(component, exe_needs))
            else:
                graph.append(dependency(component))
            nested.append(component)
            container["components"].append(component)
        graph.insert(len(files), dependency(container, [c["bom-ref"] for c in container["components"]]
                                            + release_needs))
        files.append(container)

    def walk(components):
        for component in components:
            yield component
            yield from walk(component.get("components", []))
    for part in walk(parts):
        graph.append(dependency(part, [c["bom-ref"] for c in part.get("components", [])]))
    for component in systems + [platform]:
        graph.append(dependency(component))
    for component, key in zip(debs, sorted(packages, key=lambda key: refs[key])):
        graph.append(dependency(component, sorted(refs[need] for need in packages[key]["needs"])))
    for component in debs[len(packages):]:
        graph.append(dependency(component))

    hashes = "".join(component["hashes"][0]["content"] for component in files + nested)
    timestamp = datetime.datetime.fromtimestamp(args.epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    bom = collections.OrderedDict([
        ("$schema", "http://cyclonedx.org/schema/bom-1.6.schema.json"),
        ("bomFormat", "CycloneDX"),
        ("specVersion", SPEC_VERSION),
        # The same release gives the same serial number; another release another.
        ("serialNumber", "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL, "%s/%s/%s" % (PRODUCT, version, hashes))),
        ("version", 1),
        ("metadata", {"timestamp": timestamp, "lifecycles": [{"phase": "build"}],
                      "tools": {"components": [writer]}, "authors": [supplier], "supplier": supplier,
                      "component": product, "properties": properties}),
        ("components", files + systems + [platform] + debs),
        ("dependencies", [dependency(product, [c["bom-ref"] for c in files])] + graph),
    ])
    return json.dumps(bom, indent=2, ensure_ascii=False) + "\n"


def read_record(path):
    """The build record in a bill of materials that this script wrote: the
    version, commit, source tree state, epoch and download address, the
    tools (name, package, version: each command a component names), the
    Debian packages (name, arch, version, from their package URLs) and the
    SHA-256 of the release's files (files) and of the files inside them
    (payload), each name to hash. Raises ValueError with the reason when it
    cannot be read."""
    try:
        with open(path, encoding="utf-8") as text:
            bom = json.load(text)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as error:
        raise ValueError(str(error))

    def walk(components):
        for component in components:
            yield component
            yield from walk(component.get("components", []))
    try:
        if bom.get("bomFormat") != "CycloneDX":
            raise ValueError("bomFormat is %r, not CycloneDX" % bom.get("bomFormat"))
        metadata = bom["metadata"]
        properties = {item["name"]: item["value"] for item in metadata.get("properties", [])}
        if EPOCH not in properties:
            raise ValueError("it names no %s" % EPOCH)
        tools, packages = [], []
        hashes = {"file": collections.OrderedDict(), "payload": collections.OrderedDict()}
        for component in walk(bom["components"]):
            said = [(item["name"], item["value"]) for item in component.get("properties", [])]
            package = dict(said).get(PACKAGE, NOT_PACKAGED)
            for name, value in said:
                if name == COMMAND:
                    tools.append({"name": os.path.basename(value), "version": component["version"], "command": value,
                                  "package": package})
            if component.get("purl", "").startswith("pkg:deb/"):
                parsed = parse_deb_purl(component["purl"])
                if not parsed or "arch" not in parsed[2]:
                    raise ValueError("%s is not a pkg:deb URL with an arch" % component["purl"])
                packages.append({"name": parsed[0], "version": parsed[1], "arch": parsed[2]["arch"]})
            kind = component.get("bom-ref", "").split(":", 1)[0]
            if kind in hashes:
                name, digest = component["name"], {h["alg"]: h["content"] for h in component["hashes"]}["SHA-256"]
                if hashes[kind].setdefault(name, digest) != digest:
                    raise ValueError("it gives %s two SHA-256" % name)
        if not hashes["file"]:
            raise ValueError("it names no release file")
        vcs = [item["url"] for item in metadata["component"].get("externalReferences", []) if item["type"] == "vcs"]
        return {"version": metadata["component"]["version"], "commit": properties.get(COMMIT),
                "repository": vcs[0] if vcs else "",
                "source_tree": properties.get(SOURCE_TREE), "epoch": int(properties[EPOCH]),
                "release_url": properties.get(RELEASE_URL, ""),
                "release_homepage": properties.get(RELEASE_HOMEPAGE, ""), "tools": tools, "packages": packages,
                "files": hashes["file"], "payload": hashes["payload"]}
    except (KeyError, TypeError, AttributeError, ValueError) as error:
        raise ValueError("it lacks %s" % error if isinstance(error, KeyError) else str(error))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tree", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--map")
    parser.add_argument("--trace", help="lld's report of the link (default: beside the map's executable)")
    parser.add_argument("--epoch", required=True, type=int)
    parser.add_argument("--release-url", default="", help="RELEASE_URL as dist.sh was given it; none: not given")
    parser.add_argument("--release-homepage", default="",
                        help="RELEASE_HOMEPAGE as dist.sh was given it; none: not given")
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
