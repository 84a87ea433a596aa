#!/bin/sh
# Stands in for osslsigncode when a published signed release is rebuilt
# (verify_release.py): dist.sh's "sign -in A -out B" attaches the signature
# taken from the published file of A's kind instead of making one, so that
# the rebuild gives the published bytes when, and only when, A is the file
# that was signed. Every other command goes to osslsigncode itself.
#
#   DESKPULSE_SIGNATURES  the folder with exe.sig and msi.sig (PKCS#7, as
#                         osslsigncode extract-signature writes them), each
#                         with the certificates it holds beside it
#                         (exe.sig.pem, msi.sig.pem). A signature that does
#                         not fit leaves B unsigned and its kind named in
#                         unattached.txt there.
#   DESKPULSE_OSSLSIGNCODE  the real osslsigncode (default: from PATH)
set -eu
real=${DESKPULSE_OSSLSIGNCODE:-osslsigncode}
mode=${1:-}
[ "$mode" = sign ] || [ "$mode" = add ] || exec "$real" "$@"
# The files of dist.sh's command line, "-in A -out B".
input="" output="" previous=""
for argument in "$@"; do
    case "$previous" in
    -in) input=$argument ;;
    -out) output=$argument ;;
    esac
    previous=$argument
done
# The published signature carries its timestamp already: dist.sh's "add -ts
# URL -in A -out B" leaves A as it is, and asks no server.
if [ "$mode" = add ]; then
    cp "$input" "$output"
    exit 0
fi
case "$input" in
*.exe) kind=exe ;;
*.msi) kind=msi ;;
*) echo "attach_signature: no published signature for $input" >&2; exit 1 ;;
esac
signatures=${DESKPULSE_SIGNATURES:?}
if [ ! -f "$signatures/$kind.sig" ]; then
    cp "$input" "$output"
    echo "$kind" >>"$signatures/unattached.txt"
    exit 0
fi
# The certificates the signature carries stand for the root, so that the
# digest, not the trust, decides whether it fits.
if ! "$real" attach-signature -sigin "$signatures/$kind.sig" -CAfile "$signatures/$kind.sig.pem" \
    -in "$input" -out "$output" >"$signatures/$kind.attach.log" 2>&1; then
    rm -f "$output"
    cp "$input" "$output"
    echo "$kind" >>"$signatures/unattached.txt"
fi
