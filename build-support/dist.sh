#!/bin/sh
# Packs the release: dist/deskpulse-VERSION-win32.zip holding deskpulse.exe and
# README.txt (CRLF line endings) and nothing else; the stand-in applet of the
# tests never goes in. The same commit gives the same bytes: the files get the
# commit's time, fixed modes and a fixed order, and zip stores no extra fields.
# dist/SHA256SUMS beside it gives the SHA-256 of the zip and of the
# deskpulse.exe inside it, in the form `sha256sum -c` reads (run it where the
# zip has been unpacked).
#
#   DESKPULSE_TREE       Windows build tree to take deskpulse.exe from
#                        (default build/mingw, what `make dist` builds)
#   DESKPULSE_DIST_DIR   where the zip goes (default dist)
#   SOURCE_DATE_EPOCH    time stamp of the files, in seconds since 1970
#                        (default: the last commit's time; outside a git
#                        checkout a fixed time)
set -eu
umask 022

here=$(cd "$(dirname "$0")" && pwd)
. "$here/mingw-tree.sh"  # the tree and its deskpulse.exe ($exe)
build=$DESKPULSE_TREE
out="${DESKPULSE_DIST_DIR:-$root/dist}"
readme="$build/dist-readme/README.txt"

# Used when there is no commit to take the time from: 2024-01-01 00:00:00 UTC.
# Zip's time stamps start in 1980, so any fixed time must lie after that.
fallback_epoch=1704067200

# The version is the one the build tree was configured with, and the README
# the one it made from dist-readme/README.txt.in.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ -z "$version" ]; then
    echo "dist: no project version in $build/CMakeCache.txt; configure the Windows tree first (make dist does)" >&2
    exit 1
fi
if [ ! -f "$exe" ]; then
    echo "dist: $exe is missing; build the Windows tree first (make dist does)" >&2
    exit 1
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)
    [ -n "$SOURCE_DATE_EPOCH" ] || SOURCE_DATE_EPOCH=$fallback_epoch
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cp "$exe" "$stage/deskpulse.exe"
# The text is kept with LF in the source tree; Windows users get CRLF.
sed 's/\r$//; s/$/\r/' "$readme" >"$stage/README.txt"
chmod 0644 "$stage/deskpulse.exe" "$stage/README.txt"
touch -d "@$SOURCE_DATE_EPOCH" "$stage/deskpulse.exe" "$stage/README.txt"

# -X: no extra fields (Unix times, owner ids); -D: no directory entries; the
# names in a fixed order; TZ=UTC so that the stored local time is the same
# wherever the zip is made.
(cd "$stage" && TZ=UTC zip -q -X -D -9 package.zip deskpulse.exe README.txt)

mkdir -p "$out"
zipname="deskpulse-$version-win32.zip"
mv -f "$stage/package.zip" "$out/$zipname"
# Names without folders, so that the sums can be checked wherever the files
# are; the zip first, then the executable.
{
    (cd "$out" && sha256sum "$zipname")
    (cd "$stage" && sha256sum deskpulse.exe)
} >"$out/SHA256SUMS"
echo "$out/$zipname"
cat "$out/SHA256SUMS"
