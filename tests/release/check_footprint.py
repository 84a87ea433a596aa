#!/usr/bin/python3
"""The shipped executable's footprint, read back from the built file: at most
8 KiB, bound to no compiler runtime DLL (neither at load time nor
delay-loaded), stripped (no symbol table, no debug sections), no file bytes
for writable data (its variables all start as zero and live in .bss), and
free of what would make two builds of one commit differ: a link time stamp,
a build id or a build path.

Usage: check_footprint.py [--expect KIND]... EXE BUILD_PATH...

Without --expect, every problem found fails the check. With --expect, the
check is run on an image made to have those faults: it passes when each
KIND named is among the problems found, and fails when one is missed.
"""
import argparse
import re
import sys

import pefile

import checks

# The release fits in 8 KiB; any more is a sign that something came in that
# the program does not use.
MAX_BYTES = 8 * 1024

# The kinds of problem, as --expect names them.
KINDS = ("size", "runtime-dll", "delay-load", "time-stamp", "debug-directory", "symbol-table",
         "debug-sections", "writable-file-data", "build-path")

# A section the program may write to (the platform's IMAGE_SCN_MEM_WRITE).
IMAGE_SCN_MEM_WRITE = 0x80000000

# Sections that only a debugger reads: DWARF (.debug_info and the like; in an
# image their long names are written "/4", "/19", ..., offsets into the
# string table) and the older stabs.
DEBUG_SECTION = re.compile(rb"^(\.debug|\.zdebug|\.stab|/[0-9]+$)")


# The compiler's runtime DLLs, which no Windows has: libgcc_s_dw2-1.dll,
# libstdc++-6.dll, libwinpthread-1.dll and the like all begin with "lib", and
# Windows' own DLLs never do. (Which system DLLs are bound is checked with the
# resources.)
def is_runtime_dll(name):
    name = name.lower()
    return name.startswith("lib") or "mingw" in name


def imported_dlls(image):
    names = []
    for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", []):
        names.append(entry.dll.decode("ascii", "replace"))
    return names


def delay_loaded_dlls(image):
    return [entry.dll.decode("ascii", "replace") for entry in getattr(image, "DIRECTORY_ENTRY_DELAY_IMPORT", [])]


def section_names(image, data):
    """The sections' names; a long name ("/4": offset 4 in the string table
    that follows the symbol table) is looked up where the table is there."""
    strings = image.FILE_HEADER.PointerToSymbolTable + 18 * image.FILE_HEADER.NumberOfSymbols
    names = []
    for section in image.sections:
        name = section.Name.rstrip(b"\0")
        if name.startswith(b"/") and name[1:].isdigit() and image.FILE_HEADER.PointerToSymbolTable:
            start = strings + int(name[1:])
            end = data.find(b"\0", start)
            if 0 <= start < end:
                name = data[start:end]
        names.append(name)
    return names


def footprint_problems(data, build_paths):
    """[(kind, text), ...] for everything wrong with the image in data."""
    problems = []
    if len(data) > MAX_BYTES:
        problems.append(("size", f"size: wanted at most {MAX_BYTES} bytes, got {len(data)}"))

    image = pefile.PE(data=data)
    imports = imported_dlls(image)
    runtime = [name for name in imports if is_runtime_dll(name)]
    if runtime:
        problems.append(("runtime-dll",
                         f"compiler runtime DLLs imported: wanted none, got {runtime} (link with -static)"))
    delayed = delay_loaded_dlls(image)
    if delayed:
        problems.append(("delay-load", f"delay-loaded DLLs: wanted none, got {delayed}"))

    stamp = image.FILE_HEADER.TimeDateStamp
    if stamp != 0:
        problems.append(("time-stamp", f"link time stamp: wanted 0, got {stamp:#x} (link with --no-insert-timestamp)"))
    image.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]])
    debug = getattr(image, "DIRECTORY_ENTRY_DEBUG", [])
    if debug:
        kinds = [entry.struct.Type for entry in debug]
        problems.append(("debug-directory",
                         f"debug directory (build id or symbols): wanted none, got entries of types {kinds}"))

    # A stripped image has neither a COFF symbol table nor its count.
    pointer, count = image.FILE_HEADER.PointerToSymbolTable, image.FILE_HEADER.NumberOfSymbols
    if pointer or count:
        problems.append(("symbol-table",
                         f"symbol table: wanted none, got {count} symbols at file offset {pointer:#x} (link with -s)"))
    debug_sections = [name.decode("ascii", "replace") for name in section_names(image, data) if DEBUG_SECTION.match(name)]
    if debug_sections:
        problems.append(("debug-sections", f"debug sections: wanted none, got {debug_sections} (link with -s)"))

    # Writable bytes in the file take a whole file-alignment step (512 bytes),
    # however few they are; variables that start as zero need none. The
    # import table is not the program's data: ld gives it a writable .idata
    # of its own (lld puts it in .rdata).
    imports_at = image.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]
    writable = [(name.decode("ascii", "replace"), section.SizeOfRawData)
                for name, section in zip(section_names(image, data), image.sections)
                if section.Characteristics & IMAGE_SCN_MEM_WRITE and section.SizeOfRawData
                and not (imports_at.Size and section.contains_rva(imports_at.VirtualAddress))]
    if writable:
        problems.append(("writable-file-data",
                         f"writable sections with bytes in the file: wanted none (data that starts as zero "
                         f"belongs in .bss), got {writable} (section, bytes)"))

    for build_path in build_paths:
        for form in {build_path, build_path.replace("/", "\\")}:
            if form.encode() in data:
                problems.append(("build-path", f"the build path {form} is inside the executable"))
    return image, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--expect", action="append", default=[], choices=KINDS,
                        help="a fault the image is known to have")
    parser.add_argument("exe")
    parser.add_argument("build_paths", nargs="*")
    args = parser.parse_args()

    with open(args.exe, "rb") as exe:
        data = exe.read()
    image, problems = footprint_problems(data, args.build_paths)
    print(f"{args.exe}: {len(data)} bytes, imports {imported_dlls(image)}, sections "
          f"{[name.decode('ascii', 'replace') for name in section_names(image, data)]}")

    tally = checks.Tally()
    if not args.expect:
        tally.no_problems("footprint of " + args.exe, [text for _, text in problems])
        return tally.end()

    found = {kind for kind, _ in problems}
    for _, text in problems:
        print("found: " + text)
    for kind in args.expect:
        tally.expect(kind in found, "a fault of kind %s in the image" % kind, "reported",
                     sorted(found) or "no problems")
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
