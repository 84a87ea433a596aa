#!/bin/sh
# Makes throwaway signing keys for the release checks, in DIR:
#
#   ca.pem, ca.key            a root CA of the tests' own
#   signer.p12                a code-signing certificate issued by it, with
#                             its key, RSA-3072 (password in password.txt)
#   other-ca.pem              a second root CA
#   other-signer.p12          a code-signing certificate issued by the
#                             second CA (same password)
#   no-codesigning.p12        a certificate from the first CA meant for TLS
#                             servers only (same password)
#   password.txt              the password of the PKCS#12 files
#   intermediate.pem, .key    an intermediate CA issued by the first CA
#   leaf-only.p12             a code-signing certificate issued by the
#                             intermediate, with its key but without the
#                             intermediate or the root (same password)
#   intermediate-chain.pem    the intermediate and the first CA: what
#                             completes leaf-only.p12's chain
#   tsa-ca.pem                the root of the tests' timestamping authority
#   tsa.pem, tsa.key          the authority's certificate (extended key
#                             usage timeStamping alone, critical) and key
#   gnupg/                    a GnuPG home with one Ed25519 key for signing
#                             SHA256SUMS, "deskpulse test signer
#                             <release-test@example.invalid>", its
#                             passphrase the same password
#   gnupg-key.asc             that secret key, exported
#   gnupg-fingerprint.txt     its fingerprint
#
# Every certificate is valid from 2000 on, and the GnuPG key was made then,
# so that a release's signing time (the commit's time) lies inside them.
#
# Usage: make_test_keys.sh DIR
set -eu
dir=$1
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

# A fixed, harmless password; it reaches openssl through a file only.
printf 'release-test-password\n' >password.txt

# The certificates' validity: from 2000-01-01 for about 100 years.
start=20000101000000Z
days=36500

cat >openssl.cnf <<'EOF'
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
copy_extensions = none
unique_subject = no
[anything]
commonName = supplied
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[timestamping]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[codesign]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tls]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

# ca NAME: a self-signed root, NAME.key and NAME.pem.
ca() {
    openssl req -new -newkey rsa:3072 -nodes -keyout "$1.key" -subj "/CN=deskpulse test $1" \
        -out "$1.csr" 2>/dev/null
    openssl ca -batch -config openssl.cnf -selfsign -keyfile "$1.key" -in "$1.csr" -out "$1.pem" \
        -extensions root -startdate "$start" -days "$days" -notext 2>/dev/null
}

# certify CA NAME EXTENSIONS: NAME.key and NAME.pem, a certificate from CA.
certify() {
    openssl req -new -newkey rsa:3072 -nodes -keyout "$2.key" -subj "/CN=deskpulse test $2" \
        -out "$2.csr" 2>/dev/null
    openssl ca -batch -config openssl.cnf -cert "$1.pem" -keyfile "$1.key" -in "$2.csr" -out "$2.pem" \
        -extensions "$3" -startdate "$start" -days "$days" -notext 2>/dev/null
}

# issue CA NAME EXTENSIONS: NAME.p12 with a certificate from CA, and CA's
# certificate beside it.
issue() {
    certify "$@"
    openssl pkcs12 -export -inkey "$2.key" -in "$2.pem" -certfile "$1.pem" -name "$2" \
        -passout file:password.txt -out "$2.p12"
}

# openssl ca keeps one database and serial for the folder: every
# certificate gets the next serial.
: >index.txt
echo 01 >serial
ca ca
ca other-ca
issue ca signer codesign
issue other-ca other-signer codesign
issue ca no-codesigning tls
certify ca intermediate intermediate
certify intermediate leaf-only codesign
# A PKCS#12 file with the leaf alone: -export without -certfile.
openssl pkcs12 -export -inkey leaf-only.key -in leaf-only.pem -name leaf-only -passout file:password.txt \
    -out leaf-only.p12
cat intermediate.pem ca.pem >intermediate-chain.pem
ca tsa-ca
certify tsa-ca tsa timestamping

# The GnuPG key, made at 2000-01-01 00:00:00 UTC; its agent is stopped
# afterwards, and the signing checks import the exported key into a home of
# their own.
gpg_id="deskpulse test signer <release-test@example.invalid>"
mkdir -m 700 gnupg
gpg --homedir gnupg --batch --pinentry-mode loopback --passphrase-file password.txt \
    --faked-system-time '946684800!' --quick-gen-key "$gpg_id" ed25519 sign never 2>/dev/null
gpg --homedir gnupg --batch --pinentry-mode loopback --passphrase-file password.txt --armor \
    --export-secret-keys "$gpg_id" >gnupg-key.asc
gpg --homedir gnupg --with-colons --fingerprint "$gpg_id" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }' \
    >gnupg-fingerprint.txt
gpgconf --homedir gnupg --kill gpg-agent
