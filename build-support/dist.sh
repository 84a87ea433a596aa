#!/bin/sh
# Makes the release in dist/:
#
#   deskpulse-VERSION-win32.zip   the release's files and nothing else:
#                                 those build-support/release/files.txt
#                                 lists, today deskpulse.exe and README.txt
#                                 (CRLF line endings); the stand-in applet
#                                 of the tests never goes in
#   deskpulse-VERSION-win32.msi   the Windows Installer package of the same
#                                 files (build-support/release/)
#   deskpulse-VERSION-win32.cdx.json
#                                 the bill of materials and build record
#                                 (CycloneDX; build-support/release/sbom.py)
#   SHA256SUMS                    the SHA-256 of the zip, the MSI, the bill
#                                 of materials, each manifest and the
#                                 deskpulse.exe inside both, in the form
#                                 `sha256sum -c` reads
#   SHA256SUMS.asc                its GnuPG signature, given a key
#                                 (build-support/release/sign_sums.sh)
#   manifests/                    winget's (multi-file) and Scoop's
#                                 manifests, with the download addresses
#                                 under RELEASE_URL and the files' SHA-256
#
# The same commit gives the same bytes: the files get the commit's time,
# fixed modes and a fixed order, zip stores no extra fields, and the MSI's
# codes and dates are fixed (build_msi.py). Given a certificate, deskpulse.exe
# is signed before it is packed and the MSI after it is made, both SHA-256,
# with the signing time pinned to SOURCE_DATE_EPOCH (or to the start of the
# chain's certificates when that is later: release/chain.py), so the same
# key gives the same bytes too; each timestamping server then gets an
# attempt of its own, under a time limit.
#
# Everything is made in a staging folder beside dist/, which replaces dist/
# only when all of it has been made: a release that fails, or is stopped by
# INT or TERM, leaves the previous dist/ as it was.
#
#   DESKPULSE_TREE       Windows build tree to take deskpulse.exe from
#                        (default build/mingw, what `make dist` builds)
#   DESKPULSE_DIST_DIR   where the release goes (default dist)
#   SOURCE_DATE_EPOCH    time stamp of the files and of the signatures, in
#                        seconds since 1970 (default: the last commit's time;
#                        outside a git checkout a fixed time)
#   RELEASE_URL          the address the release's files are downloaded
#                        from, without the file names (default: a
#                        placeholder, which build-support/release/
#                        publish_check.py refuses)
#   RELEASE_HOMEPAGE     the manifests' homepage (default: the one the
#                        layout of RELEASE_URL gives, docs/release.md)
#   REPOSITORY_URL       the source repository's address, which the build
#                        record names (default: a placeholder under
#                        example.invalid until the project has one)
#   SIGN_PKCS12          a PKCS#12 file with the code-signing certificate
#                        and its key; unset (and no SIGN_PKCS11_MODULE): the
#                        release is not signed
#   SIGN_PASSWORD_FILE   the file whose first line is that file's password
#                        (never on a command line)
#   SIGN_PKCS11_MODULE   or: the PKCS#11 module of the token or HSM that
#                        holds the key, which never leaves it
#   SIGN_PKCS11_KEY      the key's PKCS#11 URI (pkcs11:token=...;object=...)
#   SIGN_PKCS11_CERT     the certificate's PKCS#11 URI, or a PEM file with
#                        the certificate first (and its issuers after it)
#   SIGN_PIN_FILE        the file whose first line is the token's PIN (never
#                        on a command line)
#   SIGN_CHAIN           a PEM file with issuers that complete the
#                        certificate's chain up to its root
#   SIGN_TIMESTAMP_URL   RFC 3161 timestamping servers, separated by spaces,
#                        tried in order; unset, a signed release has no
#                        timestamp, and says so
#   SIGN_TIMESTAMP_TIMEOUT  seconds each server gets for one timestamp
#                        (default 30)
#   SIGN_EXPIRY_WARN_DAYS  warn when the certificate expires within this
#                        many days of the build (default 30)
#   WIXL, OSSLSIGNCODE   the programs that make the MSI and sign (default:
#                        wixl and osslsigncode from PATH)
#   OSSLSIGNCODE_OF_RECORD  the osslsigncode the bill of materials names,
#                        when OSSLSIGNCODE stands in for it (default:
#                        OSSLSIGNCODE)
#   GPG_KEY_ID           a GnuPG key to sign SHA256SUMS with, from GPG_HOME
#                        or GPG_KEY_FILE, its passphrase in
#                        GPG_PASSPHRASE_FILE (see release/sign_sums.sh)
set -eu
umask 022

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=build-support/mingw-tree.sh
. "$here/mingw-tree.sh"  # the tree and its deskpulse.exe ($exe), $PYTHON
build=$DESKPULSE_TREE
out="${DESKPULSE_DIST_DIR:-$root/dist}"
readme="$build/dist-readme/README.txt"
: "${WIXL:=wixl}" "${OSSLSIGNCODE:=osslsigncode}"

# The source repository the record names: one address for every build of
# a release, never the clone's own remote, which differs from clone to clone.
: "${REPOSITORY_URL:=https://example.invalid/deskpulse.git}"

# Used when there is no commit to take the time from: 2024-01-01 00:00:00 UTC.
# Zip's time stamps start in 1980, so any fixed time must lie after that.
fallback_epoch=1704067200

fail() {
    echo "dist: $*; the previous release is left as it was" >&2
    exit 1
}

# The version is the one the build tree was configured with, and the README
# the one it made from dist-readme/README.txt.in.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ -n "$version" ] ||
    fail "no project version in $build/CMakeCache.txt; configure the Windows tree first (make dist does)"
[ -f "$exe" ] || fail "$exe is missing; build the Windows tree first (make dist does)"
# The MSI's link is the release's address when one is given, and none
# when not: the placeholder goes into no package.
msi_link=${RELEASE_URL:-}
: "${RELEASE_URL:=https://example.invalid/deskpulse/releases/$version}"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)
    [ -n "$SOURCE_DATE_EPOCH" ] || SOURCE_DATE_EPOCH=$fallback_epoch
fi

command -v "$WIXL" >/dev/null 2>&1 || fail "$WIXL not found; install wixl (build-support/install-deps.sh)"

# Paths given relative to where make was called from.
absolute() {
    case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$(pwd)/$1" ;;
    esac
}

mkdir -p "$(dirname "$out")"
stage=$(mktemp -d "$(dirname "$out")/.dist-staging.XXXXXX")
# On any end, and at once on INT or TERM: a program still running is
# stopped, a previous release moved aside is put back, the staging folder
# goes.
clean_up() {
    if [ -n "${child:-}" ]; then
        kill "$child" 2>/dev/null || true
        wait "$child" 2>/dev/null || true
    fi
    [ -e "$out" ] || [ ! -e "$stage/previous" ] || mv "$stage/previous" "$out"
    rm -rf "$stage"
}
trap clean_up EXIT
trap 'echo "dist: interrupted; the previous release is left as it was" >&2; exit 130' INT
trap 'echo "dist: stopped (TERM); the previous release is left as it was" >&2; exit 143' TERM
work="$stage/work" new="$stage/release"
mkdir "$work" "$new"

# Reads a setting that names a file, as an absolute path: fail unless it exists.
given_file() {
    [ -n "$2" ] || fail "$1 is not given"
    file=$(absolute "$2")
    [ -f "$file" ] || fail "the file $file ($1) does not exist"
}

signing=""
[ -z "${SIGN_PKCS12:-}" ] || signing=pkcs12
if [ -n "${SIGN_PKCS11_MODULE:-}" ]; then
    [ -z "$signing" ] || fail "SIGN_PKCS12 and SIGN_PKCS11_MODULE are both given; sign with one of them"
    signing=pkcs11
fi
if [ -n "$signing" ]; then
    command -v "$OSSLSIGNCODE" >/dev/null 2>&1 ||
        fail "$OSSLSIGNCODE not found; install osslsigncode (build-support/install-deps.sh)"
    command -v openssl >/dev/null 2>&1 || fail "openssl not found; install openssl (build-support/install-deps.sh)"
    # The certificate first in certificate.pem, what came with it in
    # issuers.pem; openssl reads the password from the file, not from its
    # command line.
    : >"$work/issuers.pem"
    if [ "$signing" = pkcs12 ]; then
        given_file SIGN_PKCS12 "$SIGN_PKCS12"
        pkcs12=$file
        [ -n "${SIGN_PASSWORD_FILE:-}" ] || fail "SIGN_PKCS12 is given without SIGN_PASSWORD_FILE"
        given_file SIGN_PASSWORD_FILE "$SIGN_PASSWORD_FILE"
        password=$file
        certificate_source=$pkcs12
        if ! openssl pkcs12 -in "$pkcs12" -passin "file:$password" -nokeys -clcerts -out "$work/certificate.pem" \
            >"$work/openssl.log" 2>&1 ||
            ! openssl pkcs12 -in "$pkcs12" -passin "file:$password" -nokeys -cacerts -out "$work/issuers.pem" \
                >"$work/openssl.log" 2>&1; then
            fail "cannot read $pkcs12 with the password in $password: not a PKCS#12 file, or the wrong password"
        fi
    else
        given_file SIGN_PKCS11_MODULE "$SIGN_PKCS11_MODULE"
        module=$file
        [ -n "${SIGN_PKCS11_KEY:-}" ] || fail "SIGN_PKCS11_MODULE is given without SIGN_PKCS11_KEY"
        case "$SIGN_PKCS11_KEY" in
        pkcs11:*) ;;
        *) fail "SIGN_PKCS11_KEY is not a PKCS#11 URI (pkcs11:...)" ;;
        esac
        given_file SIGN_PIN_FILE "${SIGN_PIN_FILE:-}"
        password=$file
        certificate_source=${SIGN_PKCS11_CERT:-}
        case "$certificate_source" in
        pkcs11:*)
            # A certificate is a public object: reading it needs no PIN.
            command -v p11tool >/dev/null 2>&1 ||
                fail "p11tool not found; install gnutls-bin (build-support/install-deps.sh)"
            p11tool --provider "$module" --export "$certificate_source" >"$work/certificate.pem" \
                2>"$work/p11tool.log" || fail "cannot read the certificate $certificate_source from $module"
            ;;
        *)
            given_file SIGN_PKCS11_CERT "$certificate_source"
            certificate_source=$file
            cp "$certificate_source" "$work/certificate.pem"
            ;;
        esac
    fi
    chain_extra=""
    if [ -n "${SIGN_CHAIN:-}" ]; then
        given_file SIGN_CHAIN "$SIGN_CHAIN"
        chain_extra=$file
    fi
    case "${SIGN_EXPIRY_WARN_DAYS:-30}" in
    *[!0-9]*) fail "SIGN_EXPIRY_WARN_DAYS is not a whole number of days" ;;
    esac
    # The chain, each certificate valid now and at the signing time, which
    # chain.py gives: the commit's, or later when the certificate begins later.
    if ! "$PYTHON" "$here/release/chain.py" --leaf "$work/certificate.pem" --source "$certificate_source" \
        --certs "$work/issuers.pem" ${chain_extra:+--extra "$chain_extra"} --out "$work/chain.pem" \
        --extra-out "$work/chain-extra.pem" --epoch "$SOURCE_DATE_EPOCH" \
        --warn-days "${SIGN_EXPIRY_WARN_DAYS:-30}" --signing-time-out "$work/signing-time" \
        >"$work/chain.out" 2>"$work/chain.log"; then
        fail "$(cat "$work/chain.log")"
    fi
    sed 's/^/dist: /' "$work/chain.out" >&2
    signing_time=$(cat "$work/signing-time")
    # timeout(1) takes 0 as no limit at all.
    case "${SIGN_TIMESTAMP_TIMEOUT:-30}" in
    *[!0-9]* | 0*) fail "SIGN_TIMESTAMP_TIMEOUT is not a whole number of seconds above 0" ;;
    esac
fi

# Each timestamping server gets one attempt of its own per signature, under
# SIGN_TIMESTAMP_TIMEOUT (osslsigncode has no time limit: a server that
# takes the request and never answers would hold it forever). Making the
# signature itself needs no network, but a token can hang too.
SIGN_TIMEOUT_S=120
# timeout(1)'s KILL after its TERM, for a program that does not end on TERM.
KILL_AFTER_S=5

# Runs a command under a time limit ($1 seconds), its output into the file
# $2, in the background, and waits for it: INT and TERM then reach the trap
# at once instead of after the command (and the trap's own message goes
# to dist's stderr, not to the file).
child=""
limited() {
    seconds=$1 log=$2
    shift 2
    timeout -k "$KILL_AFTER_S" "$seconds" "$@" >"$log" 2>&1 </dev/null &
    child=$!
    limited_status=0
    wait "$child" || limited_status=$?
    child=""
    return "$limited_status"
}

# The cause of a failed osslsigncode run, from its log ($1) and status ($2).
sign_cause() {
    if [ "$2" -eq 124 ] || [ "$2" -eq 137 ]; then
        echo "timed out"
    elif grep -q "PIN incorrect" "$1"; then
        echo "PIN incorrect"
    elif grep -q "PIN locked" "$1"; then
        echo "PIN locked"
    elif grep -q "Connection refused" "$1"; then
        echo "connection refused"
    elif grep -q "code=[0-9]" "$1"; then
        echo "HTTP error $(sed -n 's/.*code=\([0-9]*\).*/\1/p' "$1" | head -n 1)"
    elif grep -q "HTTP routines:[A-Za-z_]*:[a-z ]" "$1"; then
        # OpenSSL 3.5 names the answer's fault, not its status code.
        echo "HTTP error ($(sed -n 's/.*HTTP routines:[A-Za-z_]*:\([a-z ]*\):.*/\1/p' "$1" | head -n 1))"
    elif grep -q "Failed to get data" "$1"; then
        echo "no answer"
    elif grep -q "Unable to set unauthenticated attributes" "$1"; then
        echo "not a valid RFC 3161 answer"
    elif grep -q "Failed to read key or certificates\|private key was not found" "$1"; then
        echo "the key cannot be read"
    else
        echo "osslsigncode failed with status $2"
    fi
}

# Signs $1 in place, SHA-256, at the signing time, then timestamps it with
# the first of the servers that gives a valid answer. The key is the
# PKCS#12 file's or stays in its token. The signature carries the whole
# chain: a PKCS#12 file's certificates, with what SIGN_CHAIN adds to them.
sign() {
    target=$1
    what=$(basename "$target")
    if [ "$signing" = pkcs12 ]; then
        set -- -pkcs12 "$pkcs12"
        [ ! -s "$work/chain-extra.pem" ] || set -- "$@" -ac "$work/chain-extra.pem"
    else
        set -- -pkcs11module "$module" -certs "$work/chain.pem" -key "$SIGN_PKCS11_KEY"
    fi
    set -- "$@" -readpass "$password" -h sha256 -time "$signing_time"
    status=0
    limited "$SIGN_TIMEOUT_S" "$work/sign.log" "$OSSLSIGNCODE" sign "$@" -in "$target" -out "$target.signed" ||
        status=$?
    if [ "$status" -ne 0 ]; then
        cat "$work/sign.log" >&2
        fail "signing $what failed: $(sign_cause "$work/sign.log" "$status")"
    fi
    mv -f "$target.signed" "$target"
    [ -n "${SIGN_TIMESTAMP_URL:-}" ] || return 0
    causes=""
    for server in $SIGN_TIMESTAMP_URL; do
        rm -f "$target.stamped"
        status=0
        limited "${SIGN_TIMESTAMP_TIMEOUT:-30}" "$work/timestamp.log" "$OSSLSIGNCODE" add -ts "$server" \
            -in "$target" -out "$target.stamped" || status=$?
        if [ "$status" -eq 0 ]; then
            echo "dist: timestamp of $what from $server: ok" >&2
            mv -f "$target.stamped" "$target"
            return 0
        fi
        cause=$(sign_cause "$work/timestamp.log" "$status")
        [ "$cause" != "timed out" ] || cause="timed out after ${SIGN_TIMESTAMP_TIMEOUT:-30} s"
        echo "dist: timestamp of $what from $server: $cause" >&2
        causes="${causes:+$causes, }$cause"
    done
    rm -f "$target.stamped"
    fail "timestamping $what failed: no server gave a timestamp ($causes)"
}

# The release's files, made in $work under their names in the list.
files=$("$PYTHON" "$here/release/release_files.py") || fail "cannot read build-support/release/files.txt"
cp "$exe" "$work/deskpulse.exe"
chmod 0644 "$work/deskpulse.exe"
[ -z "$signing" ] || sign "$work/deskpulse.exe"
# The text is kept with LF in the source tree; Windows users get CRLF.
sed 's/\r$//; s/$/\r/' "$readme" >"$work/README.txt"
chmod 0644 "$work/README.txt"
for name in $files; do
    [ -f "$work/$name" ] || fail "$name is listed in build-support/release/files.txt, but nothing here makes it"
    touch -d "@$SOURCE_DATE_EPOCH" "$work/$name"
done

# -X: no extra fields (Unix times, owner ids); -D: no directory entries; the
# names in the list's order; TZ=UTC so that the stored local time is the same
# wherever the zip is made.
zipname="deskpulse-$version-win32.zip"
msiname="deskpulse-$version-win32.msi"
# shellcheck disable=SC2086 # $files is the list's names, one word each
(cd "$work" && TZ=UTC zip -q -X -D -9 "$new/$zipname" $files) || fail "zip failed"

if ! codes=$("$PYTHON" "$here/release/build_msi.py" --version "$version" --files "$work" \
    --epoch "$SOURCE_DATE_EPOCH" ${msi_link:+--release-url "$msi_link"} --out "$new/$msiname" --wixl "$WIXL"); then
    fail "the MSI could not be made"
fi
[ -z "$signing" ] || sign "$new/$msiname"
product_code=${codes% *} upgrade_code=${codes#* }

# The bill of materials, which is the build record too (release/sbom.py),
# with RELEASE_URL and RELEASE_HOMEPAGE as they were given: a rebuild must
# give the same, or none.
sbomname="deskpulse-$version-win32.cdx.json"
set -- --tool "$WIXL" --tool zip --tool "$PYTHON"
for name in $files; do set -- "$@" --payload "$work/$name"; done
[ -z "$signing" ] || set -- "$@" --tool "${OSSLSIGNCODE_OF_RECORD:-$OSSLSIGNCODE}"
"$PYTHON" "$here/release/sbom.py" --tree "$build" --source "$root" --exe "$work/deskpulse.exe" \
    --epoch "$SOURCE_DATE_EPOCH" --release-url "$msi_link" --release-homepage "${RELEASE_HOMEPAGE:-}" \
    --repository "$REPOSITORY_URL" \
    --file "$new/$zipname" --file "$new/$msiname" "$@" --out "$new/$sbomname" ||
    fail "the bill of materials could not be written"

"$PYTHON" "$here/release/manifests.py" --version "$version" --release-url "$RELEASE_URL" \
    --homepage "${RELEASE_HOMEPAGE:-}" \
    --zip "$new/$zipname" --msi "$new/$msiname" --product-code "$product_code" \
    --upgrade-code "$upgrade_code" --epoch "$SOURCE_DATE_EPOCH" --out "$new/manifests" ||
    fail "the manifests could not be written"

# Every published file, the manifests included, with paths relative to the
# release's folder, so that the sums can be checked wherever it lies; then
# the executable the zip and the MSI hold.
{
    (cd "$new" && sha256sum "$zipname" "$msiname" "$sbomname" && find manifests -type f | LC_ALL=C sort |
        xargs sha256sum)
    (cd "$work" && sha256sum deskpulse.exe)
} >"$new/SHA256SUMS"

[ -z "${GPG_KEY_ID:-}" ] || SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH sh "$here/release/sign_sums.sh" \
    "$new/SHA256SUMS" "$new/SHA256SUMS.asc" || fail "SHA256SUMS could not be signed"

# Everything is made: the new release takes the old one's place.
[ ! -e "$out" ] || mv "$out" "$stage/previous"
mv "$new" "$out"
echo "$out/$zipname"
echo "$out/$msiname"
cat "$out/SHA256SUMS"
if [ -n "$signing" ] && [ -z "${SIGN_TIMESTAMP_URL:-}" ]; then
    echo "dist: signed without a timestamp (no SIGN_TIMESTAMP_URL): the signatures stop validating when the certificate expires" >&2
fi
