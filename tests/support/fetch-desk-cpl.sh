#!/bin/sh
# Keeps the platform's own Display applet, Wine 10's desk.cpl from Debian 13's
# libwine:i386 package, in a cache outside the build tree that every clone on
# this machine shares:
#
#   CACHE/desk-cpl/desk.cpl     the applet
#   CACHE/desk-cpl/VERSION      the package's version, e.g. 10.0~repack-6
#   CACHE/desk-cpl/SHA256SUMS   the applet's SHA-256, as `sha256sum -c` reads it
#
# CACHE is $DESKPULSE_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/deskpulse.
# A filled cache whose applet still matches its SHA-256 is used as it is, with
# no network. Otherwise Debian 13's index is read in a side directory that
# leaves the machine's own apt state alone (no root needed), from the
# machine's first Debian source: its URIs (DESKPULSE_DEBIAN_URI gives others)
# and its Signed-By key (DESKPULSE_APT_ETC names another folder to read than
# /etc/apt). The folder is filled under a temporary name and then
# renamed, so it is either complete or absent.
#
#   sh fetch-desk-cpl.sh               fetch when needed; prints the path
#   sh fetch-desk-cpl.sh --print-path  prints the path only, fetches nothing
#   sh fetch-desk-cpl.sh --print-source
#                                      prints the source it would read: its
#                                      URIs and its key, tab-separated
#
# Messages go to stderr; stdout gets the applet's path and nothing else.
set -eu

package=libwine:i386
suite=trixie
member=usr/lib/i386-linux-gnu/wine/i386-windows/desk.cpl
# shellcheck source=tests/support/shared-cache.sh
. "$(dirname "$0")/shared-cache.sh"
dest="$cache/desk-cpl"

mode="${1:-}"
case "$mode" in
    --print-path) echo "$dest/desk.cpl"; exit 0 ;;
    --print-source | "") ;;
    *) echo "usage: $0 [--print-path | --print-source]" >&2; exit 2 ;;
esac

fail() { echo "fetch-desk-cpl: $*" >&2; exit 1; }
verified() { [ -s "$1/VERSION" ] && (cd "$1" && sha256sum --quiet --strict -c SHA256SUMS) >/dev/null 2>&1; }

if [ -z "$mode" ] && verified "$dest"; then echo "$dest/desk.cpl"; exit 0; fi

# The machine's first Debian source: the first "deb" entry, in the order apt
# reads the files, for this machine's own release with the main component.
# Prints its URIs and its Signed-By (key files or fingerprints; an inline key
# block, which starts on the next line, is left to apt), tab-separated.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
etc="${DESKPULSE_APT_ETC:-/etc/apt}"
set --
[ -f "$etc/sources.list" ] && set -- "$etc/sources.list"
for f in "$etc"/sources.list.d/*; do
    case "$f" in *.list | *.sources) [ -f "$f" ] && set -- "$@" "$f" ;; esac
done
[ $# -gt 0 ] || set -- /dev/null
found=$(awk -v codename="$codename" '
    function pick(types, uris, suites, comps, key, enabled) {
        if (!done && enabled != "no" && (" " types " ") ~ / deb / &&
            (" " suites " ") ~ (" " codename " ") && (" " comps " ") ~ / main /) {
            print uris "\t" key; done = 1
        }
    }
    function stanza() {
        pick(f["types"], f["uris"], f["suites"], f["components"], f["signed-by"], tolower(f["enabled"]))
        split("", f)
    }
    FNR == 1 { stanza() }
    FILENAME ~ /\.list$/ {                    # one-line form: deb [opts] uri suite comps...
        sub(/#.*/, "")
        if ($1 != "deb") next
        i = 2; opts = ""
        if ($2 ~ /^\[/) while (i <= NF) { opts = opts " " $i; if ($(i++) ~ /\]$/) break }
        key = ""
        if (match(opts, /signed-by=[^] ]+/)) key = substr(opts, RSTART + 10, RLENGTH - 10)
        comps = ""
        for (j = i + 2; j <= NF; j++) comps = comps " " $j
        pick("deb", $i, $(i + 1), comps, key, "yes")
        next
    }
    /^#/ || /^[ \t]/ { next }                 # comments, continued values
    /^[ \t]*$/ { stanza(); next }
    { k = tolower($1); sub(/:$/, "", k); v = $0; sub(/^[^:]*:[ \t]*/, "", v); f[k] = v }
    END { stanza() }
' "$@")
uris="${DESKPULSE_DEBIAN_URI:-${found%%	*}}"
key="${found#*	}"
[ -n "$uris" ] || fail "no Debian source for '$codename' with main in $etc/sources.list{,.d}: cannot read Debian $suite's index (set DESKPULSE_DEBIAN_URI)"
if [ -n "$mode" ]; then printf '%s\t%s\n' "$uris" "$key"; exit 0; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/fetch-desk-cpl.XXXXXX")
stage=""
trap 'rm -rf "$work" ${stage:+"$stage"}' EXIT
trap 'exit 1' HUP INT TERM
# As root, apt fetches as the user _apt, which must reach these folders.
chmod 755 "$work"
mkdir "$work/sources" "$work/prefs" "$work/lists" "$work/deb"
[ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1 && chown _apt "$work/deb"
: >"$work/status"
{
    echo "Types: deb"
    echo "URIs: $uris"
    echo "Suites: $suite"
    echo "Components: main"
    echo "Architectures: i386"
    echo "Targets: Packages"
    if [ -n "$key" ]; then echo "Signed-By: $key"; fi
} >"$work/sources/debian.sources"

# apt with this side directory for its sources, preferences, lists, cache and
# dpkg status (empty, so no installed version stands in for the candidate).
side_apt() {
    apt-get -q -o Dir::Etc::SourceList="$work/none" -o Dir::Etc::SourceParts="$work/sources" \
        -o Dir::Etc::Preferences="$work/none" -o Dir::Etc::PreferencesParts="$work/prefs" \
        -o Dir::State::Lists="$work/lists" -o Dir::State::status="$work/status" \
        -o Dir::Cache="$work/cache" -o APT::Architectures::=i386 "$@" >>"$work/apt.log" 2>&1
}
apt_fail() { sed 's/^/    /' "$work/apt.log" >&2; fail "$@"; }

echo "fetch-desk-cpl: reading Debian $suite's index from $uris (key: ${key:-any that apt trusts})" >&2
# shellcheck disable=SC2015  # apt_fail, when either step fails
side_apt update && ls "$work/lists"/*_binary-i386_Packages* >/dev/null 2>&1 \
    || apt_fail "could not read Debian $suite's index (main, i386) from $uris"
# shellcheck disable=SC2015  # apt_fail, when either step fails
(cd "$work/deb" && side_apt download "$package") && deb=$(ls "$work/deb"/*.deb 2>/dev/null) \
    || apt_fail "could not download the package $package from Debian $suite ($uris)"
version=$(dpkg-deb -f "$deb" Version)
echo "fetch-desk-cpl: $package $version downloaded; extracting desk.cpl" >&2
(cd "$work" && dpkg-deb --fsys-tarfile "$deb" | tar -xf - "./$member") 2>>"$work/apt.log" || :
rm -f "$deb"
[ -f "$work/$member" ] || apt_fail "the package $package $version holds no file $member"

mkdir -p "$cache"
stage=$(mktemp -d "$cache/.desk-cpl.XXXXXX")
chmod "$(umask -S)" "$stage"
mv "$work/$member" "$stage/desk.cpl"
echo "$version" >"$stage/VERSION"
(cd "$stage" && sha256sum desk.cpl >SHA256SUMS)
rm -rf "$dest"
# A run beside this one may have put its own complete folder in place first.
mv -T "$stage" "$dest" 2>/dev/null || verified "$dest" || fail "could not fill $dest"
stage=""
echo "$dest/desk.cpl"
