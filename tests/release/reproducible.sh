#!/bin/sh
# Two clean builds of one source tree must give the same deskpulse.exe, the
# same release zip and MSI, bill of materials and SHA256SUMS, byte for byte,
# unsigned and signed with one key (and the same SHA256SUMS.asc with one
# GnuPG key), and the sums must be those of the files. The tree
# is copied to two folders whose paths differ in name and length, each is
# configured, built with the Windows toolchain and packed by dist.sh under a
# umask of its own (so the built files' modes differ too), and packed under a
# time zone of its own: none of that may reach the bytes.
#
# Usage: reproducible.sh SOURCE_DIR KEYS_DIR
# KEYS_DIR holds the throwaway key that make_test_keys.sh makes. Ends with
# the suite's tally (tests/support/checks.py), "N passed, N failed"; exit
# status 1 when a check failed.
set -eu
source_dir=$(cd "$1" && pwd)
keys=$(cd "$2" && pwd)
. "$source_dir/build-support/python-env.sh"

# The commit's time, as dist.sh would take it; a fixed time outside git. It
# goes to dist.sh alone: the compiler and the linker would honour it too and
# so hide a link time stamp that an ordinary build writes.
fallback_epoch=1704067200
epoch=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || true)
[ -n "$epoch" ] || epoch=$fallback_epoch
unset SOURCE_DATE_EPOCH

scratch=$(mktemp -d "${TMPDIR:-/tmp}/deskpulse-reproducible.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
first="$scratch/a"
second="$scratch/second-copy/somewhat-longer-path"
jobs=$(nproc 2>/dev/null || echo 4)

# Copies the working tree, without build output and version control, to $1/src.
copy_tree() {
    mkdir -p "$1/src"
    (cd "$source_dir" && tar -cf - --exclude=./build --exclude=./dist --exclude=./.git --exclude=__pycache__ .) |
        (cd "$1/src" && tar -xf -)
}

# Configures and builds the executable in $1/build-$2 and packs the release
# into $1/dist (unsigned) and $1/dist-signed, all with umask $3; the packing
# with time zone $4.
build_tree() {
    tree=$1 build="$1/build-$2"
    # set -e does not reach inside a subshell on the left of ||: each step
    # says itself that it failed.
    (
        umask "$3"
        (cd "$tree/src" && cmake --preset mingw -B "$build") >"$tree/configure.log" 2>&1 ||
            { cat "$tree/configure.log"; exit 1; }
        cmake --build "$build" --target deskpulse -j "$jobs" >"$tree/build.log" 2>&1 ||
            { cat "$tree/build.log"; exit 1; }
        SOURCE_DATE_EPOCH=$epoch TZ="$4" DESKPULSE_TREE="$build" DESKPULSE_DIST_DIR="$tree/dist" \
            sh "$tree/src/build-support/dist.sh" >/dev/null || exit 1
        SOURCE_DATE_EPOCH=$epoch TZ="$4" DESKPULSE_TREE="$build" DESKPULSE_DIST_DIR="$tree/dist-signed" \
            SIGN_PKCS12="$keys/signer.p12" SIGN_PASSWORD_FILE="$keys/password.txt" \
            GPG_KEY_ID="$(cat "$keys/gnupg-fingerprint.txt")" GPG_KEY_FILE="$keys/gnupg-key.asc" \
            GPG_PASSPHRASE_FILE="$keys/password.txt" sh "$tree/src/build-support/dist.sh" >/dev/null || exit 1
    ) || return 1
    cp "$build/src/applet/windows/deskpulse.exe" "$tree/deskpulse.exe"
    for kind in dist dist-signed; do
        cp "$tree/$kind"/deskpulse-*-win32.zip "$tree/$kind-release.zip"
        cp "$tree/$kind"/deskpulse-*-win32.msi "$tree/$kind-release.msi"
        cp "$tree/$kind"/deskpulse-*-win32.cdx.json "$tree/$kind-release.cdx.json"
        cp "$tree/$kind/SHA256SUMS" "$tree/$kind-SHA256SUMS"
    done
    cp "$tree/dist-signed/SHA256SUMS.asc" "$tree/dist-signed-SHA256SUMS.asc"
}

# Checks SHA256SUMS of release $1 as a user would: with the zip, the MSI, the
# manifests and the executable unpacked from the zip side by side.
check_sums() {
    unpacked="$1/unpacked"
    mkdir -p "$unpacked"
    cp "$1"/deskpulse-*-win32.zip "$1"/deskpulse-*-win32.msi "$1"/deskpulse-*-win32.cdx.json "$1/SHA256SUMS" \
        "$unpacked/"
    cp -R "$1/manifests" "$unpacked/"
    "$PYTHON" -m zipfile -e "$unpacked"/deskpulse-*-win32.zip "$unpacked"
    if ! (cd "$unpacked" && sha256sum -c --strict SHA256SUMS); then
        echo "FAIL $1/SHA256SUMS: wanted the sums of the zip, the MSI, the bill of materials, the manifests and the zip's deskpulse.exe, got:"
        cat "$1/SHA256SUMS"
        (cd "$unpacked" && sha256sum deskpulse-*-win32.zip deskpulse-*-win32.msi deskpulse-*-win32.cdx.json deskpulse.exe)
        return 1
    fi
}

passed=0 failed=0
# The tally of the checks, and its status as this script's.
end() {
    status=0
    "$PYTHON" "$source_dir/tests/support/checks.py" "$passed" "$failed" || status=$?
    exit "$status"
}

copy_tree "$first"
copy_tree "$second"
# Nothing to compare without both builds: one failed check, the end.
build_tree "$first" x 022 UTC || { echo "FAIL the first tree's build and release"; failed=1; end; }
build_tree "$second" other-name 077 America/New_York ||
    { echo "FAIL the second tree's build and release"; failed=1; end; }

for release in "$first/dist" "$first/dist-signed" "$second/dist" "$second/dist-signed"; do
    if check_sums "$release"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
for file in deskpulse.exe dist-release.zip dist-release.msi dist-release.cdx.json dist-SHA256SUMS \
    dist-signed-release.zip dist-signed-release.msi dist-signed-release.cdx.json dist-signed-SHA256SUMS \
    dist-signed-SHA256SUMS.asc; do
    if cmp "$first/$file" "$second/$file"; then
        echo "same bytes: $file $(sha256sum <"$first/$file" | cut -d' ' -f1)"
        passed=$((passed + 1))
    else
        echo "FAIL $file differs between the two builds; wanted the same bytes:"
        sha256sum "$first/$file" "$second/$file"
        failed=$((failed + 1))
    fi
done
# The signed release must be signed: other bytes than the unsigned one's.
for file in dist-release.zip dist-release.msi; do
    if cmp -s "$first/$file" "$first/dist-signed-${file#dist-}"; then
        echo "FAIL dist-signed-${file#dist-} is the same as $file; wanted a signed release"
        failed=$((failed + 1))
    else
        passed=$((passed + 1))
    fi
done
end
