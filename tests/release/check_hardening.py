#!/usr/bin/python3
"""What the shipped executable asks of the Windows loader, read back from the
built file:

- a load configuration record whose DependentLoadFlags is
  LOAD_LIBRARY_SEARCH_SYSTEM32, so that Windows 10 version 1607 and later
  take the program's imports (desk.cpl) from the system folder only, and
  whose size is that of the whole current 32-bit record;
- address space layout randomisation, with the relocations it needs;
- no execution of data;
- no structured exception handlers inside the image;
- not marked as Terminal Server aware, so that desk.cpl keeps the
  compatibility behaviour it has always had in this process;
- Windows NT 4.0 as the least operating system and subsystem version;
- a valid header checksum.

Usage: check_hardening.py EXE
       check_hardening.py --faults EXE

With --faults, the check is run on copies of EXE that each lack one of those
properties; it passes when every copy fails with the one fault it was given
and no other.
"""
import argparse
import struct
import sys

import pefile

import checks

# Values from the platform's documentation, not from the program's sources.
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100
IMAGE_DLLCHARACTERISTICS_NO_SEH = 0x0400
IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE = 0x8000
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
LOAD_CONFIG = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]
BASE_RELOCATIONS = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]

# Where DependentLoadFlags sits in the 32-bit record (the word after
# CSDVersion; older headers call it Reserved1), and so the least record size
# that holds it.
DEPENDENT_LOAD_FLAGS_OFFSET = 0x36
RECORD_SIZE_WITH_FIELD = DEPENDENT_LOAD_FLAGS_OFFSET + 2
# The whole 32-bit record as current Windows documents it: its last field,
# CastGuardOsDeterminedFailureMode, is the dword at 0xBC. The loader takes
# the size as the record's version.
FULL_RECORD_SIZE = 0xBC + 4

# The least Windows the image says it needs, as (major, minor): Windows NT
# 4.0, for the system and for the GUI subsystem alike. lld's own default is
# 6.0 (Windows Vista).
LEAST_VERSION = (4, 0)


def load_config_problems(image):
    """The record and its field, read from the image's own directory entry."""
    entry = image.OPTIONAL_HEADER.DATA_DIRECTORY[LOAD_CONFIG]
    if entry.VirtualAddress == 0 or entry.Size == 0:
        return [("load-config", "load configuration directory: wanted one, got none "
                                "(binutils' ld leaves it empty: is the link lld's?)")]
    try:
        record_size = image.get_dword_at_rva(entry.VirtualAddress)
        flags = image.get_word_at_rva(entry.VirtualAddress + DEPENDENT_LOAD_FLAGS_OFFSET)
    except pefile.PEFormatError as error:
        return [("load-config", f"load configuration record at RVA {entry.VirtualAddress:#x}: unreadable ({error})")]
    if record_size is None or flags is None:
        return [("load-config", f"load configuration record at RVA {entry.VirtualAddress:#x}: outside the image")]
    if record_size < RECORD_SIZE_WITH_FIELD:
        return [("dependent-load-flags",
                 f"load configuration record size: wanted at least {RECORD_SIZE_WITH_FIELD:#x} bytes "
                 f"(so that it holds DependentLoadFlags), got {record_size:#x}")]
    problems = []
    if flags != LOAD_LIBRARY_SEARCH_SYSTEM32:
        problems.append(("dependent-load-flags",
                         f"DependentLoadFlags: wanted {LOAD_LIBRARY_SEARCH_SYSTEM32:#x} (system folder only), "
                         f"got {flags:#x}"))
    if record_size != FULL_RECORD_SIZE:
        problems.append(("load-config-size",
                         f"load configuration record size: wanted {FULL_RECORD_SIZE:#x} (the whole current "
                         f"32-bit record), got {record_size:#x}"))
    return problems


def hardening_problems(data):
    """[(kind, text), ...] for every property the image in data lacks."""
    image = pefile.PE(data=data)
    problems = load_config_problems(image)

    characteristics = image.OPTIONAL_HEADER.DllCharacteristics
    for kind, bit, what in [
        ("dynamic-base", IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, "DYNAMIC_BASE (address space layout randomisation)"),
        ("nx-compat", IMAGE_DLLCHARACTERISTICS_NX_COMPAT, "NX_COMPAT (no execution of data)"),
        ("no-seh", IMAGE_DLLCHARACTERISTICS_NO_SEH, "NO_SEH (no structured exception handlers)"),
    ]:
        if not characteristics & bit:
            problems.append((kind, f"DllCharacteristics {characteristics:#06x}: wanted {what}, bit {bit:#06x}, set"))
    if characteristics & IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE:
        problems.append(("terminal-server-aware",
                         f"DllCharacteristics {characteristics:#06x}: wanted TERMINAL_SERVER_AWARE, bit "
                         f"{IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE:#06x}, clear"))

    header = image.OPTIONAL_HEADER
    for kind, what, got in [
        ("os-version", "operating system version",
         (header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion)),
        ("subsystem-version", "subsystem version", (header.MajorSubsystemVersion, header.MinorSubsystemVersion)),
    ]:
        if got != LEAST_VERSION:
            problems.append((kind, f"{what}: wanted {LEAST_VERSION[0]}.{LEAST_VERSION[1]} (Windows NT 4.0), "
                                   f"got {got[0]}.{got[1]}"))

    # A movable image needs its relocations: without them the loader places it
    # at its preferred base whatever DYNAMIC_BASE says.
    relocations = image.OPTIONAL_HEADER.DATA_DIRECTORY[BASE_RELOCATIONS].Size
    if image.FILE_HEADER.Characteristics & IMAGE_FILE_RELOCS_STRIPPED or relocations == 0:
        problems.append(("relocations",
                         f"base relocations: wanted some and the image not marked as stripped of them, got "
                         f"{relocations} bytes, characteristics {image.FILE_HEADER.Characteristics:#06x}"))

    stored, computed = image.OPTIONAL_HEADER.CheckSum, image.generate_checksum()
    if stored != computed:
        problems.append(("checksum", f"header checksum: wanted {computed:#x}, got {stored:#x}"))
    return problems


def with_valid_checksum(data):
    """data with its header checksum made right again, so that a copy given
    one fault has no second one."""
    image = pefile.PE(data=bytes(data))
    offset = image.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    checksum = image.generate_checksum()
    return data[:offset] + struct.pack("<I", checksum) + data[offset + 4:]


def fault_copies(data):
    """(what, expected kind, faulty copy of data) for each property."""
    image = pefile.PE(data=data)
    header = image.OPTIONAL_HEADER
    characteristics_at = header.get_field_absolute_offset("DllCharacteristics")
    file_characteristics_at = image.FILE_HEADER.get_field_absolute_offset("Characteristics")
    checksum_at = header.get_field_absolute_offset("CheckSum")
    load_config = header.DATA_DIRECTORY[LOAD_CONFIG]
    relocations = header.DATA_DIRECTORY[BASE_RELOCATIONS]
    record_at = image.get_offset_from_rva(load_config.VirtualAddress)

    def patched(offset, fmt, *values, fix_checksum=True):
        copy = bytearray(data)
        struct.pack_into(fmt, copy, offset, *values)
        return with_valid_checksum(bytes(copy)) if fix_checksum else bytes(copy)

    def without_characteristic(bit):
        return patched(characteristics_at, "<H", header.DllCharacteristics & ~bit)

    def with_version(field, major, minor):
        """The (major, minor) word pair whose first word is field."""
        return patched(header.get_field_absolute_offset(field), "<HH", major, minor)

    return [
        ("no load configuration directory", "load-config",
         patched(load_config.get_file_offset(), "<II", 0, 0)),
        ("DependentLoadFlags 0 (the default search, program folder first)", "dependent-load-flags",
         patched(record_at + DEPENDENT_LOAD_FLAGS_OFFSET, "<H", 0)),
        ("DependentLoadFlags LOAD_LIBRARY_SEARCH_APPLICATION_DIR", "dependent-load-flags",
         patched(record_at + DEPENDENT_LOAD_FLAGS_OFFSET, "<H", 0x200)),
        ("DependentLoadFlags LOAD_LIBRARY_SEARCH_DEFAULT_DIRS", "dependent-load-flags",
         patched(record_at + DEPENDENT_LOAD_FLAGS_OFFSET, "<H", 0x1000)),
        ("a record 0x34 bytes long, which ends before the field", "dependent-load-flags",
         patched(record_at, "<I", 0x34)),
        ("no DYNAMIC_BASE", "dynamic-base", without_characteristic(IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE)),
        ("no NX_COMPAT", "nx-compat", without_characteristic(IMAGE_DLLCHARACTERISTICS_NX_COMPAT)),
        ("no NO_SEH", "no-seh", without_characteristic(IMAGE_DLLCHARACTERISTICS_NO_SEH)),
        ("marked TERMINAL_SERVER_AWARE", "terminal-server-aware",
         patched(characteristics_at, "<H", header.DllCharacteristics | IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE)),
        ("operating system version 6.0, lld's default", "os-version",
         with_version("MajorOperatingSystemVersion", 6, 0)),
        ("operating system version 4.10", "os-version", with_version("MajorOperatingSystemVersion", 4, 10)),
        ("subsystem version 6.0, lld's default", "subsystem-version", with_version("MajorSubsystemVersion", 6, 0)),
        ("subsystem version 4.10", "subsystem-version", with_version("MajorSubsystemVersion", 4, 10)),
        ("a record 0x40 bytes long, which holds the field but little else", "load-config-size",
         patched(record_at, "<I", 0x40)),
        ("a record 0x48 bytes long, which ends after SEHandlerCount", "load-config-size",
         patched(record_at, "<I", 0x48)),
        ("relocation directory emptied", "relocations", patched(relocations.get_file_offset() + 4, "<I", 0)),
        ("marked as stripped of relocations", "relocations",
         patched(file_characteristics_at, "<H", image.FILE_HEADER.Characteristics | IMAGE_FILE_RELOCS_STRIPPED)),
        ("checksum 0, as lld leaves it", "checksum", patched(checksum_at, "<I", 0, fix_checksum=False)),
        ("checksum one off", "checksum", patched(checksum_at, "<I", header.CheckSum + 1, fix_checksum=False)),
    ]


def image_problems(path, data):
    """The image's problems, after a line of what it holds."""
    problems = [text for _, text in hardening_problems(data)]
    image = pefile.PE(data=data)
    header = image.OPTIONAL_HEADER
    print(f"{path}: DllCharacteristics {header.DllCharacteristics:#06x}, "
          f"load configuration {header.DATA_DIRECTORY[LOAD_CONFIG].Size:#x} bytes, "
          f"operating system {header.MajorOperatingSystemVersion}.{header.MinorOperatingSystemVersion}, "
          f"subsystem {header.MajorSubsystemVersion}.{header.MinorSubsystemVersion}, "
          f"checksum {header.CheckSum:#x}")
    return problems


def check_faults(data):
    """Each faulty copy of the image reported for exactly its own fault."""
    tally = checks.Tally()
    for what, kind, copy in fault_copies(data):
        problems = hardening_problems(copy)
        got = sorted({found for found, _ in problems})
        tally.expect(got == [kind], what, "exactly [%r] reported" % kind,
                     "reported as %s: %s" % (kind, problems[0][1]) if got == [kind] else got)
    return tally.end()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--faults", action="store_true", help="check the check against faulty copies of EXE")
    parser.add_argument("exe")
    args = parser.parse_args()
    with open(args.exe, "rb") as exe:
        data = exe.read()
    problems = image_problems(args.exe, data)
    if not args.faults:
        tally = checks.Tally()
        tally.no_problems("hardening of " + args.exe, problems)
        return tally.end()
    # The faults are made from a sound image: one that already fails proves nothing.
    if problems:
        for problem in problems:
            print("FAIL " + problem)
        return checks.cannot_run("the image itself must pass before its faulty copies can be told apart")
    return check_faults(data)


if __name__ == "__main__":
    sys.exit(main())
