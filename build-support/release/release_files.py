#!/usr/bin/python3
"""Reads the list of the release's files, files.txt beside this script.

    release_files.py [LIST]

prints the files' names, one a line, in the release's order (for dist.sh).
Each line of the list is NAME COMPONENT GUID; blank lines and text after #
are left out. Python 3 standard library only.
"""
import collections
import os
import re
import sys
import uuid

LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "files.txt")

# A name that stays one word in the shell and one file in a folder.
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*\Z")

File = collections.namedtuple("File", "name component guid")


def read(path=LIST):
    """The release's files, in order, as File records."""
    files = []
    with open(path, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            where = "%s:%d" % (path, number)
            if len(fields) != 3:
                raise SystemExit("%s: wanted NAME COMPONENT GUID, got %r" % (where, line.strip()))
            name, component, guid = fields
            if not NAME.match(name):
                raise SystemExit("%s: %r is not a plain file name" % (where, name))
            try:
                uuid.UUID(guid)
            except ValueError:
                raise SystemExit("%s: %r is not a GUID" % (where, guid))
            files.append(File(name, component, guid))
    for field in File._fields:
        values = [getattr(entry, field).lower() for entry in files]   # a GUID in either case is one
        repeated = sorted({value for value in values if values.count(value) > 1})
        if repeated:
            raise SystemExit("%s: %s %s given more than once" % (path, field, ", ".join(repeated)))
    if not files:
        raise SystemExit("%s: no files" % path)
    return files


def names(path=LIST):
    return [entry.name for entry in read(path)]


if __name__ == "__main__":
    for name in names(*sys.argv[1:2]):
        print(name)
