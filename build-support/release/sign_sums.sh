#!/bin/sh
# Signs the release's SHA256SUMS with a GnuPG key: a detached, ASCII-armoured
# signature, byte-identical for the same key and the same file.
#
#   sign_sums.sh SUMS OUT
#
#   GPG_KEY_ID           the key to sign with (an id, a fingerprint or a user
#                        id, as gpg --local-user takes it)
#   GPG_KEY_FILE         a file with the secret key (gpg --export-secret-keys),
#                        imported into a home of its own that is removed
#                        afterwards; without it the key is taken from
#   GPG_HOME             a GnuPG home (default: GNUPGHOME, else ~/.gnupg)
#   GPG_PASSPHRASE_FILE  the file whose first line is the key's passphrase,
#                        for a key that has one; gpg reads it from the file
#                        (--passphrase-file), never from a command line
#   SOURCE_DATE_EPOCH    the signature's time
#   GPG                  another gpg in the place of gpg
#
# The signature's time is the release's, or the key's own creation time when
# that is later: a signature older than its key does not verify. With the
# time fixed, an Ed25519 or RSA key gives the same bytes every time.
set -eu
sums=$1 out=$2
: "${GPG:=gpg}" "${SOURCE_DATE_EPOCH:?}"

fail() {
    echo "dist: $*" >&2
    exit 1
}

command -v "$GPG" >/dev/null 2>&1 || fail "$GPG not found; install gpg (build-support/install-deps.sh)"
set -- --batch --no-tty --pinentry-mode loopback
if [ -n "${GPG_PASSPHRASE_FILE:-}" ]; then
    [ -f "$GPG_PASSPHRASE_FILE" ] || fail "the passphrase file $GPG_PASSPHRASE_FILE (GPG_PASSPHRASE_FILE) does not exist"
    set -- "$@" --passphrase-file "$GPG_PASSPHRASE_FILE"
fi

log=$(mktemp "${TMPDIR:-/tmp}/deskpulse-gpg.XXXXXX")
home=""
cleanup() {
    if [ -n "$home" ]; then
        gpgconf --homedir "$home" --kill gpg-agent >/dev/null 2>&1 || true
        rm -rf "$home"
    fi
    rm -f "$log"
}
trap cleanup EXIT

if [ -n "${GPG_KEY_FILE:-}" ]; then
    [ -f "$GPG_KEY_FILE" ] || fail "the key file $GPG_KEY_FILE (GPG_KEY_FILE) does not exist"
    # A short path: the agent's socket lies in the home when /run/user is absent.
    home=$(mktemp -d "${TMPDIR:-/tmp}/deskpulse-gnupg.XXXXXX")
    "$GPG" --homedir "$home" "$@" --import "$GPG_KEY_FILE" >"$log" 2>&1 ||
        { cat "$log" >&2; fail "cannot import the key file $GPG_KEY_FILE (GPG_KEY_FILE)"; }
    set -- --homedir "$home" "$@"
else
    gpg_home=${GPG_HOME:-${GNUPGHOME:-${HOME:?}/.gnupg}}
    [ -d "$gpg_home" ] || fail "the GnuPG home $gpg_home (GPG_HOME) does not exist"
    set -- --homedir "$gpg_home" "$@"
fi

# The latest creation time among the key's parts that can sign (field 12 of
# a pub or sub line holds its capabilities, field 6 its creation time).
created=$("$GPG" "$@" --with-colons --fixed-list-mode --list-keys -- "$GPG_KEY_ID" 2>"$log" |
    awk -F: '($1 == "pub" || $1 == "sub") && $12 ~ /s/ && $6 > latest { latest = $6 } END { print latest + 0 }') ||
    true
[ "${created:-0}" -gt 0 ] || { cat "$log" >&2; fail "no key $GPG_KEY_ID (GPG_KEY_ID) that can sign"; }
time=$SOURCE_DATE_EPOCH
[ "$created" -le "$time" ] || time=$created

rm -f "$out"
if ! "$GPG" "$@" --faked-system-time "$time!" --local-user "$GPG_KEY_ID" --armor --detach-sign \
    --output "$out" -- "$sums" >"$log" 2>&1; then
    cat "$log" >&2
    fail "signing $(basename "$sums") with the key $GPG_KEY_ID failed (a wrong passphrase, or none given for a key that has one)"
fi
