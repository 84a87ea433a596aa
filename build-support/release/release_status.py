"""The exit statuses of the release checks, in one table.

Both the rebuild check (verify_release.py, `make verify-release`) and the
publisher's check of a finished release (`make check-release`) end with one
of these, and docs/release.md lists them. A status names one cause, so that
a pipeline can tell a tampered file from an untrusted signer or a tool that
could not run.
"""

SAME = 0            # every check passed
DIFFERS = 1         # the rebuild gives other bytes
USAGE = 2           # wrong use: no such folder, a bad option
BAD_RECORD = 3      # the build record cannot be read, or names no commit
FILE_SET = 4        # files missing or added
NO_COMMIT = 5       # the repository lacks the recorded commit
TAMPERED = 6        # a file does not match the release's own record or SHA256SUMS
BUILD_FAILED = 7    # the rebuild itself failed
NO_SIGNATURE = 8    # no SHA256SUMS.asc, and an unsigned release was not allowed
UNTRUSTED_KEY = 9   # an OpenPGP signature by a key that is not pinned, or is expired or revoked
BAD_SIGNATURE = 10  # an OpenPGP signature that does not verify
ATTESTATIONS = 11   # fewer good rebuilders' attestations than were asked for
CODE_SIGNING = 12   # an Authenticode signature: another signer, a broken chain, expired, SHA-1, no timestamp
UNSAFE_INPUT = 13   # a symlink, an unreadable file, an empty folder, a zip entry over the cap
TOOL_FAILED = 14    # a tool the check needs (gpgv, osslsigncode) cannot run
SOURCE = 15         # the record's version is not the commit's, or its repository is not the one given
MANIFESTS = 16      # a manifest that cannot be published (the publishing check)

NAMES = {value: name for name, value in globals().items() if name.isupper() and isinstance(value, int)}
