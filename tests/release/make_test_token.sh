#!/bin/sh
# Makes a throwaway SoftHSM2 token that holds a code-signing key, in DIR:
#
#   softhsm2.conf     the configuration that SOFTHSM2_CONF names; the token's
#                     store is DIR/tokens
#   pin.txt           the token's user PIN, on its first line
#
# The token, labelled "deskpulse-test", holds an RSA-3072 key pair made in
# the token itself (sensitive, never extractable: no file ever holds the
# private key) and the key's certificate, both with the label "signer". The
# certificate is issued by the intermediate CA of KEYS_DIR (what
# make_test_keys.sh made), so that its chain is incomplete without
# intermediate-chain.pem. The PINs reach the tools through the environment
# and files only, never through a command line.
#
# Usage: make_test_token.sh DIR KEYS_DIR
set -eu
dir=$1
keys=$(cd "$2" && pwd)
module=${SOFTHSM2_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
rm -rf "$dir"
mkdir -p "$dir/tokens"
dir=$(cd "$dir" && pwd)
cd "$dir"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$dir" >softhsm2.conf
SOFTHSM2_CONF=$dir/softhsm2.conf
export SOFTHSM2_CONF

# Fixed, harmless PINs; the user PIN is what the release reads from pin.txt.
TOKEN_SO_PIN=test-so-pin-8361
TOKEN_PIN=test-pin-5172
export TOKEN_SO_PIN TOKEN_PIN
printf '%s\n' "$TOKEN_PIN" >pin.txt

# What the tools said, on a failure: the caller sees only the status.
show_log_on_failure() {
    status=$?
    [ "$status" -eq 0 ] || cat "$dir/token.log" >&2
    exit "$status"
}
trap show_log_on_failure EXIT

p11() {
    pkcs11-tool --module "$module" "$@" >>token.log 2>&1
}
p11 --init-token --slot-index 0 --label deskpulse-test --so-pin env:TOKEN_SO_PIN
p11 --token-label deskpulse-test --login --login-type so --so-pin env:TOKEN_SO_PIN --init-pin --new-pin env:TOKEN_PIN
p11 --token-label deskpulse-test --login --pin env:TOKEN_PIN --keypairgen --key-type rsa:3072 --id 01 \
    --label signer --sensitive

# The request is signed in the token (the engine reads the PIN through
# -passin), the certificate issued by the intermediate CA. openssl ca keeps
# one database and serial in KEYS_DIR, which tokens made at the same time
# share (the signed release's beside the signing check's): each issue holds
# KEYS_DIR's lock, or two take the same serial and one fails to rename
# serial.new, leaving the database behind its certificates.
uri="pkcs11:token=deskpulse-test;object=signer"
openssl req -new -engine pkcs11 -keyform engine -key "$uri;type=private" -passin file:pin.txt \
    -subj "/CN=deskpulse test token signer" -out signer.csr >>token.log 2>&1
(cd "$keys" && flock ca.lock openssl ca -batch -config openssl.cnf -cert intermediate.pem -keyfile intermediate.key \
    -in "$dir/signer.csr" -out "$dir/signer.pem" -extensions codesign -startdate 20000101000000Z -days 36500 \
    -notext) >>token.log 2>&1
p11 --token-label deskpulse-test --login --pin env:TOKEN_PIN --write-object signer.pem --type cert --id 01 \
    --label signer
rm signer.csr
