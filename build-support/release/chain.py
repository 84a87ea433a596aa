#!/usr/bin/python3
"""The signing certificate's chain, checked and put in order.

    chain.py --leaf LEAF.pem --source TEXT [--certs FILE ...] [--extra FILE]
             --out CHAIN.pem [--extra-out EXTRA.pem]
             --epoch SECONDS [--now SECONDS] [--warn-days DAYS] --signing-time-out FILE

LEAF.pem's first certificate is the signer's; the rest of it, each --certs
file and the --extra file (SIGN_CHAIN) are where its issuers are looked
for. The signer's certificate must be meant for code signing, and each
certificate's issuer must be found, up to a self-signed root: a machine
that cannot fetch a missing intermediate does not trust the signature.
CHAIN.pem gets the chain, signer first; EXTRA.pem the part of it that came
from the --extra file alone.

Every certificate of the chain must be valid at the time of the build
(--now, default the clock's) and at the signing time. The signing time is
EPOCH (the commit's time) unless a certificate of the chain begins later:
then it is the latest beginning, so that a signature never claims a time
before its certificate, and the same key and source still give the same
time. FILE gets the signing time, in seconds since 1970. A certificate that
expired before EPOCH is refused: the signature would claim a time after it.
A leaf that expires within DAYS (default 30) of the build gets a warning on
stdout.

A refusal is one line on stderr that begins with its cause (chain
incomplete, expired, not yet valid, not for code signing) and names the
certificate, and exit status 1.
"""
import argparse
import datetime
import sys
import time

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.serialization import Encoding
from cryptography.x509.oid import ExtendedKeyUsageOID

# No real chain is this long; the limit ends a walk through certificates
# that issue each other.
MAX_CHAIN = 10
# A leaf that expires this soon after the build is worth a warning: the
# publisher has that long to renew it before the next release cannot be made.
WARN_DAYS = 30
DAY_S = 24 * 60 * 60


BEGIN = b"-----BEGIN CERTIFICATE-----"
END = b"-----END CERTIFICATE-----"


def read_certificates(path):
    """Every PEM certificate in the file, in its order; text around them
    (openssl's bag attributes) is passed over."""
    with open(path, "rb") as text:
        data = text.read()
    found = []
    start = data.find(BEGIN)
    while start >= 0:
        end = data.index(END, start) + len(END)
        found.append(x509.load_pem_x509_certificate(data[start:end]))
        start = data.find(BEGIN, end)
    return found


def issued_by(child, parent):
    """Whether parent's key made child's signature."""
    if child.issuer != parent.subject:
        return False
    key = parent.public_key()
    try:
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(child.signature, child.tbs_certificate_bytes, padding.PKCS1v15(),
                       child.signature_hash_algorithm)
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(child.signature, child.tbs_certificate_bytes, ec.ECDSA(child.signature_hash_algorithm))
        else:
            return False
    except InvalidSignature:
        return False
    return True


def for_code_signing(certificate):
    try:
        usage = certificate.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
    except x509.ExtensionNotFound:
        return False
    return ExtendedKeyUsageOID.CODE_SIGNING in usage


def name(certificate):
    return "'%s'" % certificate.subject.rfc4514_string()


def valid_from(certificate):
    # Debian 12's cryptography has only the naive form (UTC); later ones
    # deprecate it for the aware one.
    if hasattr(certificate, "not_valid_before_utc"):
        return certificate.not_valid_before_utc.timestamp()
    return certificate.not_valid_before.replace(tzinfo=datetime.timezone.utc).timestamp()


def valid_until(certificate):
    if hasattr(certificate, "not_valid_after_utc"):
        return certificate.not_valid_after_utc.timestamp()
    return certificate.not_valid_after.replace(tzinfo=datetime.timezone.utc).timestamp()


def when(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


def dates(certificate):
    return "valid from %s to %s" % (when(valid_from(certificate)), when(valid_until(certificate)))


def validity_problem(chain, now, epoch):
    """The first certificate of the chain that is not valid at the build's
    time now, or that expired before the signing time epoch; None when
    every one is."""
    for certificate in chain:
        if now < valid_from(certificate):
            return "not yet valid: the certificate %s is %s, and the build's time is %s" % (
                name(certificate), dates(certificate), when(now))
        if now > valid_until(certificate):
            return "expired: the certificate %s is %s, and the build's time is %s" % (
                name(certificate), dates(certificate), when(now))
        if epoch > valid_until(certificate):
            return ("expired: the certificate %s is %s, and the signing time (SOURCE_DATE_EPOCH, the commit's) "
                    "is %s" % (name(certificate), dates(certificate), when(epoch)))
    return None


def refuse(message):
    print(message, file=sys.stderr)
    return 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--leaf", required=True)
    parser.add_argument("--source", required=True, help="where the certificate came from, for the messages")
    parser.add_argument("--certs", action="append", default=[])
    parser.add_argument("--extra")
    parser.add_argument("--out", required=True)
    parser.add_argument("--extra-out")
    parser.add_argument("--epoch", required=True, type=int, help="the commit's time, seconds since 1970")
    parser.add_argument("--now", type=int, help="the time of the build (default: the clock's)")
    parser.add_argument("--warn-days", type=int, default=WARN_DAYS)
    parser.add_argument("--signing-time-out", required=True)
    args = parser.parse_args()
    now = args.now if args.now is not None else int(time.time())

    given = read_certificates(args.leaf)
    if not given:
        return refuse("no certificate in %s" % args.source)
    leaf = given[0]
    if not for_code_signing(leaf):
        return refuse("not for code signing: the certificate in %s lacks Code Signing in its extended key usage"
                      % args.source)
    pool = given[1:]
    for path in args.certs:
        pool += read_certificates(path)
    extra = read_certificates(args.extra) if args.extra else []
    chain = [leaf]
    while chain[-1].issuer != chain[-1].subject or not issued_by(chain[-1], chain[-1]):
        if len(chain) == MAX_CHAIN:
            return refuse("the certificate chain of %s is longer than %d certificates" % (name(leaf), MAX_CHAIN))
        found = [certificate for certificate in pool + extra if issued_by(chain[-1], certificate)]
        if not found:
            return refuse("chain incomplete: the certificate chain of %s lacks the issuer '%s' of %s, which is in "
                          "neither %s nor SIGN_CHAIN" % (name(leaf), chain[-1].issuer.rfc4514_string(),
                                                         name(chain[-1]), args.source))
        chain.append(found[0])
    problem = validity_problem(chain, now, args.epoch)
    if problem:
        return refuse(problem)
    # The signing time: the commit's, or the latest beginning of the chain's
    # certificates when that is later.
    signing_time = max([args.epoch] + [int(valid_from(certificate)) for certificate in chain])
    with open(args.signing_time_out, "w") as out:
        out.write("%d\n" % signing_time)
    if signing_time != args.epoch:
        print("the signing time is %s, when %s begins, not the commit's time %s" % (
            when(signing_time), name(max(chain, key=valid_from)), when(args.epoch)))
    if valid_until(leaf) - now < args.warn_days * DAY_S:
        print("warning: the certificate %s expires on %s, within %d days; renew it before the next release" % (
            name(leaf), when(valid_until(leaf)), args.warn_days))
    with open(args.out, "wb") as out:
        out.write(b"".join(certificate.public_bytes(Encoding.PEM) for certificate in chain))
    if args.extra_out:
        from_extra = [certificate for certificate in chain[1:] if certificate in extra and certificate not in pool]
        with open(args.extra_out, "wb") as out:
            out.write(b"".join(certificate.public_bytes(Encoding.PEM) for certificate in from_extra))
    return 0


if __name__ == "__main__":
    sys.exit(main())
