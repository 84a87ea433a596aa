#!/bin/sh
# Keeps the CycloneDX 1.6 JSON schema, with the SPDX and JSF schemas it
# refers to, in the cache outside the build tree that every clone on this
# machine shares (as fetch-desk-cpl.sh keeps the platform's applet):
#
#   CACHE/cyclonedx-schema/bom-1.6.SNAPSHOT.schema.json
#   CACHE/cyclonedx-schema/spdx.SNAPSHOT.schema.json
#   CACHE/cyclonedx-schema/jsf-0.82.SNAPSHOT.schema.json
#   CACHE/cyclonedx-schema/VERSION      the npm package's name and version
#   CACHE/cyclonedx-schema/SHA256SUMS   the three schemas' SHA-256
#
# CACHE is $DESKPULSE_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/deskpulse.
# The schemas come from the npm package @cyclonedx/cyclonedx-library, fetched
# once with `npm pack` (the tarball alone, nothing installed) and checked
# against the tarball's SHA-256 written below. A filled cache whose files
# still match their sums is used as it is, with no network.
#
# With --library, the package itself is installed with npm from that same
# tarball, with the ajv packages its strict validator needs (exact versions
# below), into CACHE/cyclonedx-library (node_modules/ there; VERSION names
# what was installed); cyclonedx_validate.js runs it.
#
#   sh fetch-cyclonedx-schema.sh               fetch when needed; prints the folder
#   sh fetch-cyclonedx-schema.sh --print-path  prints the folder only
#   sh fetch-cyclonedx-schema.sh --library     installs when needed; prints its folder
set -eu

package=@cyclonedx/cyclonedx-library
version=10.5.1
# The SHA-256 of that version's tarball, as the registry served it.
tarball_sha256=e30007a23427d8d48003268ea2bb4229df7ae9500e9fe1f3e8f2c0cefde3423e
schemas="bom-1.6.SNAPSHOT.schema.json spdx.SNAPSHOT.schema.json jsf-0.82.SNAPSHOT.schema.json"
# The library's optional packages that its JSON strict validator loads.
validator_packages="ajv@8.17.1 ajv-formats@3.0.1 ajv-formats-draft2019@1.6.1"
# shellcheck source=tests/support/shared-cache.sh
. "$(dirname "$0")/shared-cache.sh"
dest="$cache/cyclonedx-schema"

library=""
case "${1:-}" in
    --print-path) echo "$dest"; exit 0 ;;
    --library) library="$cache/cyclonedx-library" ;;
    "") ;;
    *) echo "usage: $0 [--print-path | --library]" >&2; exit 2 ;;
esac

fail() { echo "fetch-cyclonedx-schema: $*" >&2; exit 1; }
verified() {
    [ "$(cat "$1/VERSION" 2>/dev/null)" = "$package@$version" ] &&
        (cd "$1" && sha256sum --quiet --strict -c SHA256SUMS) >/dev/null 2>&1
}

installed() {
    [ "$(cat "$1/VERSION" 2>/dev/null)" = "$package@$version $validator_packages" ] &&
        [ -f "$1/node_modules/@cyclonedx/cyclonedx-library/package.json" ]
}

if [ -z "$library" ] && verified "$dest"; then echo "$dest"; exit 0; fi
if [ -n "$library" ] && installed "$library"; then echo "$library"; exit 0; fi

command -v npm >/dev/null 2>&1 || fail "npm not found; install npm (build-support/install-deps.sh)"
work=$(mktemp -d "${TMPDIR:-/tmp}/fetch-cyclonedx-schema.XXXXXX")
stage=""
trap 'rm -rf "$work" ${stage:+"$stage"}' EXIT
trap 'exit 1' HUP INT TERM

echo "fetch-cyclonedx-schema: fetching $package@$version with npm pack" >&2
# npm's own cache stays in the work folder: nothing is left in the home.
(cd "$work" && npm pack --silent --cache "$work/npm-cache" "$package@$version" >"$work/npm.log" 2>&1) ||
    { sed 's/^/    /' "$work/npm.log" >&2; fail "npm pack $package@$version failed"; }
tarball=$(ls "$work"/*.tgz 2>/dev/null) || fail "npm pack left no tarball"
[ "$(sha256sum <"$tarball" | cut -d' ' -f1)" = "$tarball_sha256" ] ||
    fail "$tarball is not the tarball of $package@$version that this script knows (SHA-256 $tarball_sha256)"
if [ -n "$library" ]; then
    mkdir -p "$cache"
    stage=$(mktemp -d "$cache/.cyclonedx-library.XXXXXX")
    chmod "$(umask -S)" "$stage"
    echo "fetch-cyclonedx-schema: installing $package@$version and $validator_packages with npm" >&2
    # shellcheck disable=SC2086  # one word a package
    npm install --prefix "$stage" --cache "$work/npm-cache" --no-audit --no-fund --no-save "$tarball" \
        $validator_packages >"$work/npm.log" 2>&1 ||
        { sed 's/^/    /' "$work/npm.log" >&2; fail "npm install of $package@$version failed"; }
    echo "$package@$version $validator_packages" >"$stage/VERSION"
    rm -rf "$library"
    mv -T "$stage" "$library" 2>/dev/null || installed "$library" || fail "could not fill $library"
    stage=""
    echo "$library"
    exit 0
fi
mkdir "$work/unpacked"
for schema in $schemas; do
    tar -xzf "$tarball" -C "$work/unpacked" "package/res/schema/$schema" ||
        fail "$package@$version holds no res/schema/$schema"
done

mkdir -p "$cache"
stage=$(mktemp -d "$cache/.cyclonedx-schema.XXXXXX")
chmod "$(umask -S)" "$stage"
# shellcheck disable=SC2086  # one word a schema
(cd "$work/unpacked/package/res/schema" && mv $schemas "$stage/")
echo "$package@$version" >"$stage/VERSION"
# shellcheck disable=SC2086  # one word a schema
(cd "$stage" && sha256sum $schemas >SHA256SUMS)
rm -rf "$dest"
# A run beside this one may have put its own complete folder in place first.
mv -T "$stage" "$dest" 2>/dev/null || verified "$dest" || fail "could not fill $dest"
stage=""
echo "$dest"
