#!/usr/bin/python3
"""The one trust rule for a release's Authenticode signatures, on the exe
and the MSI: the rebuild check (verify_release.py) and the publisher's
check of a finished release (check_release.py) both ask check().

    status, message = check(path, ca=None, tsa_ca=None, pinned_dir=None)

A signature counts only when the certificate that made it is one of those
pinned in keys/codesign/ (by the SHA-256 of its DER form), with or without
a root given: a look-alike certificate with the publisher's name, from any
CA, is refused. Then osslsigncode verifies the signature over the file's
bytes and its chain: with ca, against that root and that root only; without
it, against the certificates the signature carries, since the pin already
says who signed. Its digests must be SHA-2 (SHA-256 and up). With tsa_ca
the signature must hold a timestamp, and the timestamp must verify against
that root: osslsigncode's verify exits 0 when the timestamp fails, so its
line "Timestamp Server Signature verification: ok|failed" is read.

The status is one of release_status's; the message is one line that names
the file and the cause, never any of the file's content: certificates are
named by their fingerprints.

    authenticode.py [--ca ROOT.pem] [--tsa-ca ROOT.pem] [--pinned DIR] FILE

checks one file by hand and exits with its status.
"""
import argparse
import base64
import hashlib
import os
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from release_status import CODE_SIGNING, SAME, TOOL_FAILED, UNSAFE_INPUT, USAGE  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PINNED_DIR = os.path.join(ROOT, "keys", "codesign")
OSSLSIGNCODE = "osslsigncode"
# osslsigncode may fetch the revocation lists that a real certificate
# names; the limit ends a fetch that stalls. A local verify takes well
# under a second.
VERIFY_TIMEOUT_S = 120
# No signature is near this size: a few certificates and a timestamp.
MAX_SIGNATURE_BYTES = 1024 * 1024
# A pinned certificate file is a few kilobytes of PEM.
MAX_PIN_FILE_BYTES = 64 * 1024

SIGNED_DATA = "1.2.840.113549.1.7.2"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
TIMESTAMPS = ("1.3.6.1.4.1.311.3.3.1",  # an RFC 3161 timestamp
              "1.2.840.113549.1.9.6")    # an older Authenticode countersignature
DIGEST_NAMES = {"1.2.840.113549.2.5": "MD5", "1.3.14.3.2.26": "SHA-1", "2.16.840.1.101.3.4.2.1": "SHA-256",
                "2.16.840.1.101.3.4.2.2": "SHA-384", "2.16.840.1.101.3.4.2.3": "SHA-512"}
# MD5 and SHA-1 admit collisions: a signature over either digest can be
# moved onto other bytes. Windows refuses them as well.
ACCEPTED_DIGESTS = ("SHA-256", "SHA-384", "SHA-512")
# What osslsigncode's extract-signature says of an exe and of an MSI that
# are not signed.
NO_SIGNATURE_SAID = ("No signature found", "MSI file has no signature")
PEM_BEGIN, PEM_END = "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"

# What OpenSSL's chain check says, and the cause as this check names it.
CHAIN_BROKEN = "its chain does not lead to {root}: an issuer is missing from the signature, or the chain ends at another root"
VERIFY_CAUSES = [
    ("MISMATCH", "its digest does not match the file's bytes: the file was changed after it was signed"),
    ("certificate has expired", "a certificate of its chain had expired at {when}"),
    ("certificate is not yet valid", "a certificate of its chain was not yet valid at {when}"),
    ("unsupported certificate purpose", "a certificate of its chain is not for code signing"),
    ("self-signed certificate in certificate chain", CHAIN_BROKEN),
    ("unable to get local issuer certificate", CHAIN_BROKEN),
    ("unable to get issuer certificate", CHAIN_BROKEN),
    ("certificate signature failure", "a certificate of its chain does not verify against its issuer"),
    ("certificate revoked", "a certificate of its chain is revoked"),
]


def fingerprint(der):
    return hashlib.sha256(der).hexdigest().upper()


# A DER reader of the few structures a signature has: enough to find the
# signer's certificate, the digests and the unsigned attributes.

def element(data, at, end=None):
    """The DER element at `at`: (tag, start of its contents, its end)."""
    end = len(data) if end is None else end
    if at + 2 > end:
        raise ValueError("truncated at %d" % at)
    tag, length = data[at], data[at + 1]
    if tag & 0x1F == 0x1F:
        raise ValueError("a multi-byte tag at %d" % at)
    at += 2
    if length & 0x80:
        size = length & 0x7F
        if not 1 <= size <= 4 or at + size > end:
            raise ValueError("an indefinite or oversized length at %d" % at)
        length = int.from_bytes(data[at:at + size], "big")
        at += size
    if at + length > end:
        raise ValueError("an element past its end at %d" % at)
    return tag, at, at + length


def children(data, start, end):
    """The elements inside [start, end): (tag, contents' start, end, element's start)."""
    found = []
    at = start
    while at < end:
        tag, inner, after = element(data, at, end)
        found.append((tag, inner, after, at))
        at = after
    return found


def expect(item, tag, what):
    if item[0] != tag:
        raise ValueError("%s: tag 0x%02x, wanted 0x%02x" % (what, item[0], tag))
    return item


def oid(data, item):
    _, start, end, _ = expect(item, 0x06, "an object identifier")
    body = data[start:end]
    if not body:
        raise ValueError("an empty object identifier")
    parts, value = [], 0
    for byte in body:
        value = value << 7 | byte & 0x7F
        if not byte & 0x80:
            parts.append(value)
            value = 0
    first = min(parts[0] // 40, 2)
    return ".".join(str(number) for number in [first, parts[0] - 40 * first] + parts[1:])


def algorithm(data, item):
    """The OID of an AlgorithmIdentifier."""
    _, start, end, _ = expect(item, 0x30, "an algorithm")
    return oid(data, children(data, start, end)[0])


def attributes(data, item):
    """The OIDs of a set of attributes, in order."""
    return [oid(data, children(data, inner, after)[0]) for _, inner, after, _ in children(data, item[1], item[2])]


def read_signature(data):
    """What the check needs of a PKCS#7 SignedData: the certificates it
    carries (DER), its signer infos (issuer, serial, digest OID, the
    unsigned attributes' OIDs) and the digest OID of the file's own
    digest (SpcIndirectDataContent)."""
    _, start, end = element(data, 0)
    info = children(data, start, end)
    if oid(data, info[0]) != SIGNED_DATA:
        raise ValueError("not a SignedData")
    _, start, end, _ = expect(info[1], 0xA0, "the SignedData's wrapper")
    _, start, end, _ = expect(children(data, start, end)[0], 0x30, "the SignedData")
    fields = children(data, start, end)
    certificates, signers = [], []
    # SpcIndirectDataContent: its OID, then [0] { SEQUENCE { data, DigestInfo } }.
    content = children(data, *expect(fields[2], 0x30, "the signed content")[1:3])
    indirect = children(data, *expect(content[1], 0xA0, "the signed content's value")[1:3])
    indirect = children(data, *expect(indirect[0], 0x30, "the indirect data")[1:3])
    file_digest = algorithm(data, children(data, *expect(indirect[1], 0x30, "the file's digest")[1:3])[0])
    for tag, inner, after, at in fields[3:]:
        if tag == 0xA0:
            for _, _, cert_end, cert_at in children(data, inner, after):
                certificates.append(data[cert_at:cert_end])
        elif tag == 0x31:
            for signer in children(data, inner, after):
                parts = children(data, *expect(signer, 0x30, "a signer info")[1:3])
                issuer_serial = children(data, *expect(parts[1], 0x30, "the signer's issuer and serial")[1:3])
                unsigned = [part for part in parts[3:] if part[0] == 0xA1]
                signers.append({"issuer": data[issuer_serial[0][3]:issuer_serial[0][2]],
                                "serial": data[issuer_serial[1][1]:issuer_serial[1][2]],
                                "digest": algorithm(data, parts[2]),
                                "unsigned": attributes(data, unsigned[0]) if unsigned else []})
    return {"certificates": certificates, "signers": signers, "file_digest": file_digest}


def issuer_and_serial(certificate):
    """A certificate's issuer (its whole DER Name) and serial (the
    INTEGER's contents)."""
    _, start, end = element(certificate, 0)
    _, start, end, _ = expect(children(certificate, start, end)[0], 0x30, "the certificate's body")
    fields = children(certificate, start, end)
    if fields[0][0] == 0xA0:  # the version
        fields = fields[1:]
    serial, issuer = expect(fields[0], 0x02, "the serial"), expect(fields[2], 0x30, "the issuer")
    return certificate[issuer[3]:issuer[2]], certificate[serial[1]:serial[2]]


def read_pins(folder):
    """The pinned certificates: {fingerprint: file name}. Every *.pem file
    of the folder holds one certificate; anything else there is refused."""
    pins = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name.startswith("."):
            continue
        if not name.endswith(".pem") or not stat.S_ISREG(os.lstat(path).st_mode):
            raise ValueError("%s is not a .pem file" % path)
        if os.path.getsize(path) > MAX_PIN_FILE_BYTES:
            raise ValueError("%s is over %d bytes, too large for one certificate" % (path, MAX_PIN_FILE_BYTES))
        with open(path, encoding="ascii") as text:
            blocks = text.read().split(PEM_BEGIN)[1:]
        if len(blocks) != 1 or PEM_END not in blocks[0]:
            raise ValueError("%s holds %d certificates; pin one a file" % (path, len(blocks)))
        der = base64.b64decode("".join(blocks[0].split(PEM_END)[0].split()), validate=True)
        element(der, 0)
        pins[fingerprint(der)] = name
    return pins


def pem(der):
    body = base64.b64encode(der).decode()
    return PEM_BEGIN + "\n" + "\n".join(body[i:i + 64] for i in range(0, len(body), 64)) + "\n" + PEM_END + "\n"


def osslsigncode(arguments):
    """Runs osslsigncode; (its exit status, its output as lines)."""
    done = subprocess.run([OSSLSIGNCODE] + arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=VERIFY_TIMEOUT_S)
    return done.returncode, [" ".join(line.split()) for line in done.stdout.decode("ascii", "replace").splitlines()]


def signed(path):
    """Whether the file carries an Authenticode signature. Raises
    ValueError for a file that osslsigncode cannot read as an exe or MSI,
    and OSError or TimeoutExpired when it cannot run: neither is "unsigned"."""
    with tempfile.TemporaryDirectory(prefix="deskpulse-authenticode.") as work:
        status, lines = osslsigncode(["extract-signature", "-in", path, "-out", os.path.join(work, "signature.der")])
    if status == 0:
        return True
    if any(line in NO_SIGNATURE_SAID for line in lines):
        return False
    raise ValueError("%s cannot be read as an exe or MSI" % os.path.basename(path))


def check(path, ca=None, tsa_ca=None, pinned_dir=None, name=None):
    """Checks the Authenticode signature of one exe or MSI: (a status of
    release_status, a one-line message naming the file and the cause).
    name is how the message names the file (default: its file name)."""
    name = name or os.path.basename(path)
    pinned_dir = os.path.abspath(pinned_dir or PINNED_DIR)
    for given, what in ((ca, "CA"), (tsa_ca, "TSA_CA")):
        if given is not None and not os.path.isfile(given):
            return USAGE, "%s: the root %s (%s) is not a file" % (name, given, what)
    if not os.path.isdir(pinned_dir):
        return USAGE, "%s: %s, the folder of pinned certificates, is not a folder" % (name, pinned_dir)
    try:
        pins = read_pins(pinned_dir)
    except (OSError, ValueError, UnicodeDecodeError) as error:
        return CODE_SIGNING, "%s: the pinned certificates cannot be read: %s" % (name, one_line(error))
    try:
        mode = os.lstat(path).st_mode
    except OSError as error:
        return UNSAFE_INPUT, "%s cannot be read: %s" % (name, error.strerror)
    if not stat.S_ISREG(mode):
        return UNSAFE_INPUT, "%s is not a plain file (a symlink or a folder), and is not followed" % name
    if not os.access(path, os.R_OK):
        return UNSAFE_INPUT, "%s cannot be read: permission denied" % name
    with tempfile.TemporaryDirectory(prefix="deskpulse-authenticode.") as work:
        try:
            return verified(path, name, ca, tsa_ca, pinned_dir, pins, work)
        except FileNotFoundError:
            return TOOL_FAILED, "%s: %s cannot run: not found (install osslsigncode)" % (name, OSSLSIGNCODE)
        except subprocess.TimeoutExpired:
            return TOOL_FAILED, "%s: osslsigncode did not end within %d s" % (name, VERIFY_TIMEOUT_S)
        except OSError as error:
            return TOOL_FAILED, "%s: osslsigncode cannot run: %s" % (name, error.strerror)


def one_line(error):
    return " ".join(str(error).split())


def verified(path, name, ca, tsa_ca, pinned_dir, pins, work):
    signature = os.path.join(work, "signature.der")
    status, lines = osslsigncode(["extract-signature", "-in", path, "-out", signature])
    if status != 0 or not os.path.isfile(signature):
        if any(line in NO_SIGNATURE_SAID for line in lines):
            return CODE_SIGNING, "%s has no Authenticode signature" % name
        return CODE_SIGNING, "%s cannot be read as an exe or MSI (osslsigncode gave %d)" % (name, status)
    size = os.path.getsize(signature)
    if size > MAX_SIGNATURE_BYTES:
        return CODE_SIGNING, "%s: its signature is %d bytes, over the %d a signature can need" % (
            name, size, MAX_SIGNATURE_BYTES)
    with open(signature, "rb") as data:
        blob = data.read()
    try:
        signed = read_signature(blob)
        signers = signed["signers"]
        if len(signers) != 1:
            return CODE_SIGNING, "%s: its signature has %d signers, where Authenticode has one" % (name, len(signers))
        signer = signers[0]
        found = [cert for cert in signed["certificates"]
                 if issuer_and_serial(cert) == (signer["issuer"], signer["serial"])]
    except (ValueError, IndexError) as error:
        return CODE_SIGNING, "%s: its signature cannot be read (%s)" % (name, one_line(error))
    if len(found) != 1:
        return CODE_SIGNING, "%s: its signature does not carry the certificate that made it" % name
    signer_fpr = fingerprint(found[0])
    if not pins:
        return CODE_SIGNING, ("%s: nothing is pinned in %s, so no signature is trusted (its signer's certificate "
                              "has SHA-256 fingerprint %s)" % (name, pinned_dir, signer_fpr))
    if signer_fpr not in pins:
        return CODE_SIGNING, ("%s: signed by a certificate that is not pinned (SHA-256 fingerprint %s); %s pins "
                              "%s" % (name, signer_fpr, pinned_dir, ", ".join(sorted(pins.values()))))
    digests = [DIGEST_NAMES.get(signed["file_digest"], signed["file_digest"]),
               DIGEST_NAMES.get(signer["digest"], signer["digest"])]
    weak = sorted(set(digest for digest in digests if digest not in ACCEPTED_DIGESTS))
    if weak:
        return CODE_SIGNING, "%s: signed with a %s digest; only %s are accepted" % (
            name, " and ".join(weak), ", ".join(ACCEPTED_DIGESTS))
    if NESTED_SIGNATURE in signer["unsigned"]:
        return CODE_SIGNING, "%s: holds a second, nested signature; a release's files carry one" % name
    timestamped = any(kind in signer["unsigned"] for kind in TIMESTAMPS)
    if tsa_ca and not timestamped:
        return CODE_SIGNING, "%s: its signature has no timestamp, and TSA_CA asked for one" % name

    # The root: the one given, or the signature's own certificates, the pin
    # having said who signed. Never both.
    if ca:
        root, root_name = os.path.abspath(ca), ca
    else:
        root, root_name = os.path.join(work, "own-certificates.pem"), "the root it carries"
        with open(root, "w") as out:
            out.write("".join(pem(cert) for cert in signed["certificates"]))
    arguments = ["verify", "-CAfile", root, "-require-leaf-hash", "sha256:" + signer_fpr.lower()]
    if tsa_ca:
        arguments += ["-TSA-CAfile", os.path.abspath(tsa_ca)]
    arguments += ["-in", path]
    status, lines = osslsigncode(arguments)
    when = [line.split(":", 1)[1].strip() for line in lines if line.startswith("Signature verification time:")]
    when = "its timestamp's time, %s" % when[0] if when else "the time of this check (no verified timestamp)"
    if status != 0 or "Signature verification: ok" not in lines:
        # The timestamp's own chain is checked first, against TSA_CA or the
        # system's roots, and its errors come before the timestamp's line:
        # the causes of the signature's are read after it.
        ends = [number for number, line in enumerate(lines)
                if line.startswith("Timestamp Server Signature verification:") or line == "Timestamp is not available"]
        chain = lines[ends[-1] + 1:] if ends else lines
        for said, cause in VERIFY_CAUSES:
            if any(said in line for line in (lines if said == "MISMATCH" else chain)):
                return CODE_SIGNING, "%s: %s" % (name, cause.format(when=when, root=root_name))
        return CODE_SIGNING, "%s: its signature does not verify against %s (osslsigncode verify gave %d)" % (
            name, root_name, status)
    if tsa_ca:
        said = [line for line in lines if line.startswith("Timestamp Server Signature verification:")]
        if said != ["Timestamp Server Signature verification: ok"]:
            why = "no timestamp" if "Timestamp is not available" in lines else "its timestamp does not verify"
            return CODE_SIGNING, "%s: %s against %s (TSA_CA)" % (name, why, tsa_ca)
    return SAME, "%s: signed by the pinned %s (SHA-256 %s), %s, chain verified against %s%s" % (
        name, pins[signer_fpr], signer_fpr, digests[1], root_name,
        ", timestamp verified against %s" % tsa_ca if tsa_ca else
        (", timestamp not checked (no TSA_CA)" if timestamped else ", no timestamp"))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("file")
    parser.add_argument("--ca", help="the root the chain must verify against")
    parser.add_argument("--tsa-ca", help="the root the timestamp must verify against; a timestamp is then required")
    parser.add_argument("--pinned", help="the folder of pinned certificates (default: %s)" % PINNED_DIR)
    args = parser.parse_args(argv[1:])
    status, message = check(args.file, args.ca, args.tsa_ca, args.pinned)
    print(message, file=sys.stdout if status == SAME else sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
