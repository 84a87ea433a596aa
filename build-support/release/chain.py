#!/usr/bin/python3
"""The signing certificate's chain, checked and put in order.

    chain.py --leaf LEAF.pem --source TEXT [--certs FILE ...] [--extra FILE]
             --out CHAIN.pem [--extra-out EXTRA.pem]

LEAF.pem's first certificate is the signer's; the rest of it, each --certs
file and the --extra file (SIGN_CHAIN) are where its issuers are looked
for. The signer's certificate must be meant for code signing, and each
certificate's issuer must be found, up to a self-signed root: a machine
that cannot fetch a missing intermediate does not trust the signature.
CHAIN.pem gets the chain, signer first; EXTRA.pem the part of it that came
from the --extra file alone. A refusal is one line on stderr that names
what is missing, and exit status 1.
"""
import argparse
import sys

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.serialization import Encoding
from cryptography.x509.oid import ExtendedKeyUsageOID

# No real chain is this long; the limit ends a walk through certificates
# that issue each other.
MAX_CHAIN = 10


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
    args = parser.parse_args()

    given = read_certificates(args.leaf)
    if not given:
        return refuse("no certificate in %s" % args.source)
    leaf = given[0]
    if not for_code_signing(leaf):
        return refuse("the certificate in %s is not for code signing (its extended key usage lacks Code Signing)"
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
            return refuse("the certificate chain of %s is incomplete: the issuer '%s' of %s is in neither %s nor "
                          "SIGN_CHAIN" % (name(leaf), chain[-1].issuer.rfc4514_string(), name(chain[-1]),
                                          args.source))
        chain.append(found[0])
    with open(args.out, "wb") as out:
        out.write(b"".join(certificate.public_bytes(Encoding.PEM) for certificate in chain))
    if args.extra_out:
        from_extra = [certificate for certificate in chain[1:] if certificate in extra and certificate not in pool]
        with open(args.extra_out, "wb") as out:
            out.write(b"".join(certificate.public_bytes(Encoding.PEM) for certificate in from_extra))
    return 0


if __name__ == "__main__":
    sys.exit(main())
