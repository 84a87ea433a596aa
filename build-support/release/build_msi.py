#!/usr/bin/python3
"""Builds the release's Windows Installer package from deskpulse.wxs.in.

    build_msi.py --version V --files DIR --epoch SECONDS [--release-url URL]
                 --out X.msi [--wixl PROGRAM]

The package holds the release's files (files.txt, read by release_files.py)
as DIR has them (the README already with CRLF line endings), each in the
component the list gives it. The same inputs give the same bytes: the
ProductCode is a name-based UUID of the UpgradeCode and the version, the
package code one of the UpgradeCode, the version and the files' contents, the files
go into the cabinet with the time EPOCH, and the summary stream's package
code and dates, which wixl makes up on every run, are written over with
those values. Prints the ProductCode and the UpgradeCode, on one line.
"""
import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid

import olefile
import pefile

import release_files

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, "deskpulse.wxs.in")
SUMMARY_STREAM = "\x05SummaryInformation"

# Summary information properties that wixl sets from the run rather than
# from the source: the package code (a "{GUID}" string) and the times the
# package was created and last saved (FILETIMEs).
PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM = 9, 12, 13
VT_LPSTR, VT_FILETIME = 30, 64

# Seconds from 1601-01-01, where FILETIMEs start, to 1970-01-01; a FILETIME
# counts tenths of microseconds.
FILETIME_EPOCH_OFFSET = 11644473600
FILETIME_TICKS_PER_SECOND = 10_000_000


def upgrade_code(template_text):
    """The UpgradeCode written in the WiX source, as a UUID."""
    match = re.search(r'UpgradeCode="([0-9A-Fa-f-]{36})"', template_text)
    if not match:
        raise SystemExit("build_msi: no UpgradeCode in %s" % TEMPLATE)
    return uuid.UUID(match.group(1))


def short_name(name, number):
    """The file's name as MSI's tables give it: SHORT|long where the name is
    no 8.3 name (validation rule ICE03), the short one made as Windows makes
    them, the first six letters, ~ and the file's number."""
    stem, dot, extension = name.rpartition(".") if "." in name else (name, "", "")
    if len(stem) <= 8 and len(extension) <= 3 and " " not in name and name.count(".") <= 1:
        return name
    short = "".join(c for c in stem.upper() if c.isalnum())[:6] + "~%d" % number
    return "%s%s%s|%s" % (short, dot, extension.upper()[:3], name)


def components(files):
    """The WiX source's components, one a file, and the feature's references to them."""
    parts = ['          <Component Id="%s" Guid="%s">\n'
             '            <File Id="%s" Name="%s" Source="%s" KeyPath="yes"/>\n'
             '          </Component>' % (entry.component, entry.guid, entry.name, short_name(entry.name, number + 1),
                                        entry.name)
             for number, entry in enumerate(files)]
    refs = ['      <ComponentRef Id="%s"/>' % entry.component for entry in files]
    return "\n".join(parts), "\n".join(refs)


def company_name(exe):
    """The CompanyName of the program's version record: the package's
    manufacturer and the entry's publisher are the same."""
    image = pefile.PE(exe)
    for info in getattr(image, "FileInfo", []):
        for block in info:
            for table in getattr(block, "StringTable", []):
                if b"CompanyName" in table.entries:
                    return table.entries[b"CompanyName"].decode("utf-8")
    raise SystemExit("build_msi: no CompanyName in the version record of %s" % exe)


def escaped(text):
    return text.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;")


def guid_text(value):
    return "{%s}" % str(value).upper()


def product_code(upgrade, version):
    """Fixed for a version, new for the next: no one has to remember to change it."""
    return uuid.uuid5(upgrade, "deskpulse product " + version)


def package_code(upgrade, version, contents):
    digest = hashlib.sha256(b"".join(hashlib.sha256(data).digest() for data in contents)).hexdigest()
    return uuid.uuid5(upgrade, "deskpulse package %s %s" % (version, digest))


def filetime(epoch):
    return (epoch + FILETIME_EPOCH_OFFSET) * FILETIME_TICKS_PER_SECOND


def pin_summary(stream, package, epoch):
    """The summary stream with the package code and both dates replaced, the
    same size as before (olefile rewrites a stream only in place)."""
    data = bytearray(stream)
    (section_offset,) = struct.unpack_from("<I", data, 28 + 16)
    _, count = struct.unpack_from("<II", data, section_offset)
    wanted = {PID_REVNUMBER: VT_LPSTR, PID_CREATE_DTM: VT_FILETIME, PID_LASTSAVE_DTM: VT_FILETIME}
    seen = set()
    for index in range(count):
        pid, offset = struct.unpack_from("<II", data, section_offset + 8 + 8 * index)
        if pid not in wanted:
            continue
        at = section_offset + offset
        (kind,) = struct.unpack_from("<I", data, at)
        if kind != wanted[pid]:
            raise SystemExit("build_msi: summary property %d has type %d, wanted %d" % (pid, kind, wanted[pid]))
        if kind == VT_LPSTR:
            (size,) = struct.unpack_from("<I", data, at + 4)
            text = guid_text(package).encode("ascii") + b"\0"
            if len(text) != size:
                raise SystemExit("build_msi: package code of %d bytes, wanted %d" % (size, len(text)))
            data[at + 8:at + 8 + size] = text
        else:
            struct.pack_into("<Q", data, at + 4, filetime(epoch))
        seen.add(pid)
    if seen != set(wanted):
        raise SystemExit("build_msi: summary properties %s missing" % sorted(set(wanted) - seen))
    return bytes(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--files", required=True, help="the folder that holds the release's files")
    parser.add_argument("--epoch", required=True, type=int)
    parser.add_argument("--release-url", help="the link in Add/Remove Programs; without it there is none")
    parser.add_argument("--out", required=True)
    parser.add_argument("--wixl", default="wixl")
    args = parser.parse_args()

    if shutil.which(args.wixl) is None:
        print("build_msi: %s not found; install wixl (build-support/install-deps.sh)" % args.wixl, file=sys.stderr)
        return 1
    with open(TEMPLATE, encoding="utf-8") as source:
        template = source.read()
    upgrade = upgrade_code(template)
    product = product_code(upgrade, args.version)
    files = release_files.read()
    contents = []
    for entry in files:
        with open(os.path.join(args.files, entry.name), "rb") as data:
            contents.append(data.read())
    package = package_code(upgrade, args.version, contents)

    component_text, ref_text = components(files)
    text = (template.replace("@COMPONENTS@", component_text)
            .replace("@COMPONENT_REFS@", ref_text)
            .replace("@VERSION@", args.version)
            .replace("@PRODUCT_CODE@", str(product).upper())
            .replace("@MANUFACTURER@", escaped(company_name(os.path.join(args.files, "deskpulse.exe"))))
            .replace("@LINK@", '    <Property Id="ARPURLINFOABOUT" Value="%s"/>' % escaped(args.release_url)
                     if args.release_url else ""))
    with tempfile.TemporaryDirectory() as work:
        # wixl takes File Source paths relative to the source only.
        for entry, data in zip(files, contents):
            path = os.path.join(work, entry.name)
            with open(path, "wb") as out:
                out.write(data)
            os.utime(path, (args.epoch, args.epoch))
        with open(os.path.join(work, "deskpulse.wxs"), "w", encoding="utf-8") as out:
            out.write(text)
        msi = os.path.join(work, "deskpulse.msi")
        with open(os.path.join(work, "wixl.log"), "w+") as log:
            status = subprocess.run([args.wixl, "-o", msi, "deskpulse.wxs"], cwd=work,
                                    stdout=log, stderr=log).returncode
            if status != 0:
                log.seek(0)
                print("build_msi: wixl failed with status %d:\n%s" % (status, log.read()), file=sys.stderr)
                return 1
        ole = olefile.OleFileIO(msi, write_mode=True)
        ole.write_stream(SUMMARY_STREAM, pin_summary(ole.openstream(SUMMARY_STREAM).read(), package, args.epoch))
        ole.close()
        shutil.move(msi, args.out)
    print(guid_text(product), guid_text(upgrade))
    return 0


if __name__ == "__main__":
    sys.exit(main())
