#!/usr/bin/python3
"""The shipped executable's footprint, read back from the built file: at most
32 KiB, bound to no compiler runtime DLL (neither at load time nor
delay-loaded), and free of what would make two builds of one commit differ:
a link time stamp, a build id or a build path.

Usage: check_footprint.py EXE BUILD_PATH...
"""
import sys

import pefile

# The release must fit in 32 KiB; today it needs a fraction of that.
MAX_BYTES = 32 * 1024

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


def main():
    path, build_paths = sys.argv[1], sys.argv[2:]
    with open(path, "rb") as exe:
        data = exe.read()
    problems = []

    if len(data) > MAX_BYTES:
        problems.append(f"size: wanted at most {MAX_BYTES} bytes, got {len(data)}")

    image = pefile.PE(data=data)
    imports = imported_dlls(image)
    runtime = [name for name in imports if is_runtime_dll(name)]
    if runtime:
        problems.append(f"compiler runtime DLLs imported: wanted none, got {runtime} (link with -static)")
    delayed = delay_loaded_dlls(image)
    if delayed:
        problems.append(f"delay-loaded DLLs: wanted none, got {delayed}")

    stamp = image.FILE_HEADER.TimeDateStamp
    if stamp != 0:
        problems.append(f"link time stamp: wanted 0, got {stamp:#x} (link with --no-insert-timestamp)")
    image.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]])
    debug = getattr(image, "DIRECTORY_ENTRY_DEBUG", [])
    if debug:
        kinds = [entry.struct.Type for entry in debug]
        problems.append(f"debug directory (build id or symbols): wanted none, got entries of types {kinds}")

    for build_path in build_paths:
        for form in {build_path, build_path.replace("/", "\\")}:
            if form.encode() in data:
                problems.append(f"the build path {form} is inside the executable")

    print(f"{path}: {len(data)} bytes, imports {imports}")
    for problem in problems:
        print("FAIL " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
