"""The SHA-256 of a file as the release gives it everywhere (SHA256SUMS,
the manifests, the bill of materials, the rebuild check): lower-case hex,
read in chunks, so that a file of any size costs one chunk of memory.
Python 3 standard library only."""
import hashlib

# How much of a file is read at once.
READ_CHUNK_BYTES = 1024 * 1024
# The release's zip holds an executable of about ten kilobytes and a README;
# an entry that inflates past this is not a release of this program, and is
# refused before it can fill the memory or the disk.
ZIP_ENTRY_MAX_BYTES = 64 * 1024 * 1024


def sha256_stream(data):
    """The hex SHA-256 of what is left to read in the binary file object data
    (an open file, a zip member)."""
    digest = hashlib.sha256()
    for chunk in iter(lambda: data.read(READ_CHUNK_BYTES), b""):
        digest.update(chunk)
    return digest.hexdigest()


def sha256(path):
    """The hex SHA-256 of the file at path."""
    with open(path, "rb") as data:
        return sha256_stream(data)


def copy_capped(data, write, limit):
    """Hands what is left to read in data to write, chunk by chunk; stops
    and gives False as soon as more than limit bytes have come, else True."""
    size = 0
    for chunk in iter(lambda: data.read(READ_CHUNK_BYTES), b""):
        size += len(chunk)
        if size > limit:
            return False
        write(chunk)
    return True
