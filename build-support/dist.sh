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
#                                 of materials and the deskpulse.exe inside
#                                 both, in the form `sha256sum -c` reads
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
# with the signing time pinned to SOURCE_DATE_EPOCH, so the same key gives
# the same bytes too.
#
# Everything is made in a staging folder beside dist/, which replaces dist/
# only when all of it has been made: a release that fails leaves the
# previous dist/ as it was.
#
#   DESKPULSE_TREE       Windows build tree to take deskpulse.exe from
#                        (default build/mingw, what `make dist` builds)
#   DESKPULSE_DIST_DIR   where the release goes (default dist)
#   SOURCE_DATE_EPOCH    time stamp of the files and of the signatures, in
#                        seconds since 1970 (default: the last commit's time;
#                        outside a git checkout a fixed time)
#   RELEASE_URL          the address the release's files are downloaded
#                        from, without the file names (default: a
#                        placeholder, which tests/release/check_manifests.py
#                        --release refuses)
#   SIGN_PKCS12          a PKCS#12 file with the code-signing certificate
#                        and its key; unset: the release is not signed
#   SIGN_PASSWORD_FILE   the file whose first line is that file's password
#                        (never on a command line)
#   SIGN_TIMESTAMP_URL   an RFC 3161 timestamping server, when one is to be
#                        used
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
trap 'rm -rf "$stage"' EXIT
work="$stage/work" new="$stage/release"
mkdir "$work" "$new"

signing=${SIGN_PKCS12:+yes}
if [ -n "$signing" ]; then
    pkcs12=$(absolute "$SIGN_PKCS12")
    [ -n "${SIGN_PASSWORD_FILE:-}" ] || fail "SIGN_PKCS12 is given without SIGN_PASSWORD_FILE"
    password=$(absolute "$SIGN_PASSWORD_FILE")
    [ -f "$pkcs12" ] || fail "the certificate $pkcs12 (SIGN_PKCS12) does not exist"
    [ -f "$password" ] || fail "the password file $password (SIGN_PASSWORD_FILE) does not exist"
    command -v "$OSSLSIGNCODE" >/dev/null 2>&1 ||
        fail "$OSSLSIGNCODE not found; install osslsigncode (build-support/install-deps.sh)"
    command -v openssl >/dev/null 2>&1 || fail "openssl not found; install openssl (build-support/install-deps.sh)"
    # The certificate must open with the password and be meant for signing
    # code; openssl reads the password from the file, not from its command line.
    if ! openssl pkcs12 -in "$pkcs12" -passin "file:$password" -nokeys -clcerts -out "$work/certificate.pem" \
        >"$work/openssl.log" 2>&1; then
        fail "cannot read $pkcs12 with the password in $password: not a PKCS#12 file, or the wrong password"
    fi
    openssl x509 -in "$work/certificate.pem" -noout -ext extendedKeyUsage >"$work/usage.txt" 2>&1 || true
    grep -q "Code Signing" "$work/usage.txt" ||
        fail "the certificate in $pkcs12 is not for code signing (its extended key usage lacks Code Signing)"
fi

# Signs $1 in place, SHA-256, at the release's time, with a timestamp when a
# server is named.
sign() {
    set -- "$1" -pkcs12 "$pkcs12" -readpass "$password" -h sha256 -time "$SOURCE_DATE_EPOCH"
    target=$1
    shift
    [ -z "${SIGN_TIMESTAMP_URL:-}" ] || set -- "$@" -ts "$SIGN_TIMESTAMP_URL"
    if ! "$OSSLSIGNCODE" sign "$@" -in "$target" -out "$target.signed" >"$work/sign.log" 2>&1; then
        cat "$work/sign.log" >&2
        fail "signing $(basename "$target") failed"
    fi
    mv -f "$target.signed" "$target"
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
    --epoch "$SOURCE_DATE_EPOCH" --release-url "$RELEASE_URL" --out "$new/$msiname" --wixl "$WIXL"); then
    fail "the MSI could not be made"
fi
[ -z "$signing" ] || sign "$new/$msiname"
product_code=${codes% *} upgrade_code=${codes#* }

# The bill of materials, which is the build record too (release/sbom.py).
sbomname="deskpulse-$version-win32.cdx.json"
set -- --tool "$WIXL" --tool zip --tool "$PYTHON"
for name in $files; do set -- "$@" --payload "$work/$name"; done
[ -z "$signing" ] || set -- "$@" --tool "${OSSLSIGNCODE_OF_RECORD:-$OSSLSIGNCODE}"
"$PYTHON" "$here/release/sbom.py" --tree "$build" --source "$root" --exe "$work/deskpulse.exe" \
    --epoch "$SOURCE_DATE_EPOCH" --release-url "$RELEASE_URL" --file "$new/$zipname" --file "$new/$msiname" \
    "$@" --out "$new/$sbomname" ||
    fail "the bill of materials could not be written"

# Names without folders, so that the sums can be checked wherever the files
# are: the release's files, then the executable they hold.
{
    (cd "$new" && sha256sum "$zipname" "$msiname" "$sbomname")
    (cd "$work" && sha256sum deskpulse.exe)
} >"$new/SHA256SUMS"

[ -z "${GPG_KEY_ID:-}" ] || SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH sh "$here/release/sign_sums.sh" \
    "$new/SHA256SUMS" "$new/SHA256SUMS.asc" || fail "SHA256SUMS could not be signed"

"$PYTHON" "$here/release/manifests.py" --version "$version" --release-url "$RELEASE_URL" \
    --zip "$new/$zipname" --msi "$new/$msiname" --product-code "$product_code" \
    --upgrade-code "$upgrade_code" --out "$new/manifests" || fail "the manifests could not be written"

# Everything is made: the new release takes the old one's place.
[ ! -e "$out" ] || mv "$out" "$stage/previous"
mv "$new" "$out"
echo "$out/$zipname"
echo "$out/$msiname"
cat "$out/SHA256SUMS"
