#!/usr/bin/python3
"""Reads the built deskpulse.exe back and checks what it presents to Windows:
the image headers, the DLLs it binds to, its icon and its version record.

    check_resources.py path/to/deskpulse.exe --product-version 1.3.0 [--readme README.txt]

The product version is the project's (CMake passes PROJECT_VERSION); the file
version is fixed at 1.0.0.0 whatever the release. The version record's texts
are what Properties > Details shows, each held to its wording. With
--readme, the users' README (as the build made it) must give the versions
that the record holds, wherever it names them.

Each failed check prints what it wanted and what it got; the last line counts
the checks that passed and failed, and the exit status is 1 on any failure.
"""

import argparse
import struct
import sys

import pefile

import checks  # tests/support, on PYTHONPATH
import users_readme  # tests/users_readme, on PYTHONPATH

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16

# The standard 16-colour palette, (red, green, blue), in its usual order.
STANDARD_PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]

ALLOWED_DLLS = {"desk.cpl", "kernel32.dll", "ole32.dll", "msvcrt.dll"}

# The texts of the version record, as Properties > Details shows them: what
# the program does, who makes it, and its names and versions.
VERSION_TEXTS = {
    "CompanyName": "The deskpulse developers",
    "FileDescription": "Opens the Display control panel applet for a moment",
    "FileVersion": "1.0.0.0",
    "InternalName": "deskpulse",
    "LegalCopyright": "Copyright (C) The deskpulse developers",
    "OriginalFilename": "deskpulse.exe",
    "ProductName": "deskpulse",
    "ProductVersion": None,  # the release's: set from --product-version
}


def check_headers(pe, report):
    opt = pe.OPTIONAL_HEADER
    for what, wanted, got in [
        ("machine", 0x14C, pe.FILE_HEADER.Machine),              # i386
        ("optional header magic", 0x10B, opt.Magic),             # PE32
        ("subsystem", 2, opt.Subsystem),                         # Windows GUI
        ("stack reserve", 1048576, opt.SizeOfStackReserve),
        ("stack commit", 8192, opt.SizeOfStackCommit),
    ]:
        report.equal(what, hex(wanted), hex(got))


def check_imports(pe, report):
    imports = {}
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        imports[entry.dll.decode("ascii").lower()] = entry.imports
    report.equal("DLLs outside the allowed set", [],
                 sorted(set(imports) - ALLOWED_DLLS))
    desk = imports.get("desk.cpl")
    if desk is None:
        report.fail("desk.cpl import", "present", "absent")
        return
    got = [(i.name.decode("ascii") if i.name else None,
            "by ordinal" if i.import_by_ordinal else "by name") for i in desk]
    report.equal("imports from desk.cpl", [("CPlApplet", "by name")], got)


def resources(pe):
    """{type id: [(name id, language id, data), ...]} in directory order."""
    found = {}
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    if root is None:
        return found
    for rtype in root.entries:
        items = found.setdefault(rtype.id, [])
        for name in rtype.directory.entries:
            for lang in name.directory.entries:
                data = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
                items.append((name.id, lang.id, data))
    return found


def check_icon(res, report):
    groups = res.get(RT_GROUP_ICON, [])
    report.equal("icon groups (id, language)", [(1, "0x409")],
                 [(name, hex(lang)) for name, lang, _ in groups])
    if not groups:
        return
    group = groups[0][2]
    if len(group) < 6 + 14:
        report.fail("icon group size", ">= 20 bytes", len(group))
        return
    report.equal("icon group header (reserved, type, count)", (0, 1, 1),
                 struct.unpack_from("<HHH", group, 0))
    width, height, colours, _, planes, bits, size, image_id = \
        struct.unpack_from("<BBBBHHIH", group, 6)
    report.equal("icon group entry (width, height, colours, planes, bits)",
                 (32, 32, 16, 1, 4), (width, height, colours, planes, bits))

    images = {name: data for name, _, data in res.get(RT_ICON, [])}
    image = images.get(image_id)
    if image is None:
        report.fail("icon image of the group", f"id {image_id}",
                    f"ids {sorted(images)}")
        return
    report.equal("icon image size against the group entry", size, len(image))

    # 40-byte header, 16 colours, 32 rows of 16 bytes, 32 mask rows of 4 bytes.
    wanted_size = 40 + 16 * 4 + 32 * 16 + 32 * 4
    if not report.equal("icon image size", wanted_size, len(image)):
        return
    header = struct.unpack_from("<IiiHHI", image, 0)
    report.equal("icon bitmap (header size, width, height, planes, bits, compression)",
                 (40, 32, 64, 1, 4, 0), header)
    palette = [(r, g, b) for b, g, r, _ in struct.iter_unpack("<BBBB", image[40:104])]
    report.equal("icon palette", STANDARD_PALETTE, palette)

    xor, mask = image[104:104 + 512], image[104 + 512:]

    def pixel(x, y):
        """(palette index, transparent) at x, y counted from the top left."""
        row = 31 - y
        byte = xor[row * 16 + x // 2]
        index = byte >> 4 if x % 2 == 0 else byte & 0xF
        clear = mask[row * 4 + x // 8] >> (7 - x % 8) & 1
        return index, bool(clear)

    for what, x, y, wanted in [
        ("top left corner", 0, 0, True),
        ("top right corner", 31, 0, True),
        ("bottom left corner", 0, 31, True),
        ("bottom right corner", 31, 31, True),
        ("middle of the screen", 16, 11, False),
        ("middle of the stand", 16, 24, False),
    ]:
        report.equal(f"icon transparency at the {what} ({x}, {y})", wanted, pixel(x, y)[1])
    # Where the mask lets the background through, the colour must be black, or
    # the background shows with its colours inverted.
    tinted = [(x, y) for y in range(32) for x in range(32)
              if pixel(x, y)[1] and pixel(x, y)[0] != 0]
    report.equal("transparent icon pixels with a colour (count, first few)",
                 (0, []), (len(tinted), tinted[:6]))


def dotted(high, low):
    return f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"


def check_version(pe, res, report, product_version):
    records = res.get(RT_VERSION, [])
    report.equal("version records (id, language)", [(1, "0x409")],
                 [(name, hex(lang)) for name, lang, _ in records])
    if not records:
        return
    # pefile reads the record while it loads the image; a record it could not
    # read (a key other than VS_VERSION_INFO among them) leaves only a warning.
    infos = getattr(pe, "VS_VERSIONINFO", [])
    fixed_infos = getattr(pe, "VS_FIXEDFILEINFO", [])
    if not infos or not fixed_infos:
        problems = [w for w in pe.get_warnings() if "version" in w.lower()] or ["no warning"]
        report.fail("version record", "a record keyed VS_VERSION_INFO, with its fixed information",
                    f"none that pefile could read ({'; '.join(problems)})")
        return
    if not report.equal("fixed file information size", 52, infos[0].ValueLength):
        return
    fixed = fixed_infos[0]
    for what, wanted, got in [
        ("fixed information signature", hex(0xFEEF04BD), hex(fixed.Signature)),
        ("fixed file version", "1.0.0.0", dotted(fixed.FileVersionMS, fixed.FileVersionLS)),
        ("fixed product version", product_version, dotted(fixed.ProductVersionMS, fixed.ProductVersionLS)),
        ("file flags mask", hex(0x3F), hex(fixed.FileFlagsMask)),
        ("file flags", hex(0), hex(fixed.FileFlags)),
        ("file OS (32-bit Windows)", hex(0x4), hex(fixed.FileOS)),
        ("file type (application)", hex(0x1), hex(fixed.FileType)),
        ("file subtype", hex(0), hex(fixed.FileSubtype)),
    ]:
        report.equal(what, wanted, got)

    blocks = getattr(pe, "FileInfo", [[]])[0]
    by_key = {block.Key.decode("utf-8", "replace"): block for block in blocks}
    report.equal("version record blocks", ["StringFileInfo", "VarFileInfo"], sorted(by_key))

    tables = getattr(by_key.get("StringFileInfo"), "StringTable", [])
    report.equal("string tables", ["040904B0"],
                 [table.LangID.decode("utf-8", "replace").upper() for table in tables])
    # A reader of the record sees each text up to its first NUL, as pefile
    # gives it.
    texts = {}
    for table in tables[:1]:
        texts = {key.decode("utf-8"): value.decode("utf-8") for key, value in table.entries.items()}
    wanted_texts = dict(VERSION_TEXTS, ProductVersion=product_version)
    for name, wanted in wanted_texts.items():
        report.equal(f"version text {name}", wanted, texts.get(name))
    report.equal("version texts beyond these", [], sorted(set(texts) - set(wanted_texts)))

    # pefile gives a Var's last language and code page pair, as a text
    # ("0x0409 0x04b0"); the Var's value length says how many pairs it holds.
    translations = []
    for var in getattr(by_key.get("VarFileInfo"), "Var", []):
        entry = getattr(var, "entry", {})
        if b"Translation" in entry:
            language, code_page = (int(word, 16) for word in entry[b"Translation"].split())
            translations.append((var.ValueLength // 4, hex(language), code_page))
    report.equal("translations (pairs, last language, last code page)", [(1, "0x409", 1200)], translations)


def check_readme(readme, pe, report):
    """The users' README against the version record: every "File version
    N" (or "the file version stays N") and every "Product version N" gives
    the record's text, and the zip's name, which the README calls the product
    version, is the product version without its trailing zero parts."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    record = {}
    for info in getattr(pe, "FileInfo", [[]])[0]:
        for table in getattr(info, "StringTable", []):
            record.update({k.decode("utf-8"): v.decode("utf-8") for k, v in table.entries.items()})
    for name, pattern, given in users_readme.record_versions(text):
        if not given:
            report.fail(f"README's {name}", f"named at least once ({pattern})", "never named")
        for version in given:
            report.equal(f"README's {name} against the version record", record.get(name), version)
    zips = users_readme.zip_versions(text)
    if not zips:
        report.fail("README's zip name", "deskpulse-VERSION-win32.zip, at least once", "never named")
    product = record.get("ProductVersion", "").split(".")
    for version in zips:
        parts = version.split(".")
        report.expect(product[:len(parts)] == parts and all(part == "0" for part in product[len(parts):]),
                      "README's zip name against the product version",
                      f"the product version {'.'.join(product)} less trailing zero parts", version)


def main():
    parser = argparse.ArgumentParser(description="Checks the headers, imports and resources of deskpulse.exe.")
    parser.add_argument("exe")
    parser.add_argument("--product-version", required=True, help="the project version, e.g. 1.3.0")
    parser.add_argument("--readme", help="the users' README.txt as the build made it")
    args = parser.parse_args()
    # The record carries the project's three parts and a fourth, 0.
    product_version = args.product_version + ".0"
    report = checks.Tally()
    try:
        pe = pefile.PE(args.exe)
    except (OSError, pefile.PEFormatError) as error:
        report.fail("executable", "a PE image", f"{error}")
    else:
        check_headers(pe, report)
        check_imports(pe, report)
        res = resources(pe)
        check_icon(res, report)
        check_version(pe, res, report, product_version)
        if args.readme:
            check_readme(args.readme, pe, report)
    return report.end()


if __name__ == "__main__":
    sys.exit(main())
