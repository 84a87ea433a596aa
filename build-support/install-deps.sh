#!/bin/sh
# Installs the Debian packages that building and testing need, only when some
# are missing. Run as root, or by a user who may use sudo.
#
#   sh install-deps.sh                  install what this machine lacks
#   sh install-deps.sh --list CODENAME  print the packages for that release,
#                                       one a line, and install nothing
#
# The release is read from /etc/os-release (DESKPULSE_OS_RELEASE names
# another file); Debian 12 (bookworm) and Debian 13 (trixie) are supported,
# any other system is refused.
set -eu

supported="Debian 12 (bookworm) and Debian 13 (trixie)"

# What every supported release needs.
common="cmake ninja-build make g++ python3 zip unzip git
g++-mingw-w64-i686 googletest libgtest-dev libbenchmark-dev
clang lld python3-pefile gpg gpgv
wine wine32:i386
xvfb x11-utils imagemagick python3-matplotlib
wixl msitools python3-olefile osslsigncode openssl wine64 python3-yaml
softhsm2 libengine-pkcs11-openssl opensc gnutls-bin python3-cryptography
shellcheck pyflakes3 clang-format
python3-jsonschema npm
stress-ng debootstrap"

# What differs: the runtime of the release's clang (14 on Debian 12, 19 on
# Debian 13), which the sanitizers and libFuzzer link.
release_packages() {
    case "$1" in
        bookworm) echo "libclang-rt-14-dev" ;;
        trixie) echo "libclang-rt-19-dev" ;;
        *) return 1 ;;
    esac
}

packages_of() {
    extra=$(release_packages "$1") || return 1
    # shellcheck disable=SC2086  # one word a package
    printf '%s\n' $common $extra
}

if [ "${1:-}" = "--list" ]; then
    [ $# -eq 2 ] || { echo "usage: $0 [--list CODENAME]" >&2; exit 2; }
    packages_of "$2" || { echo "install-deps: no package list for '$2': supported are $supported" >&2; exit 1; }
    exit 0
fi
[ $# -eq 0 ] || { echo "usage: $0 [--list CODENAME]" >&2; exit 2; }

os_release="${DESKPULSE_OS_RELEASE:-/etc/os-release}"
# os_field NAME: one field of the machine's os-release.
# shellcheck source=/dev/null  # the machine's own file
os_field() { (. "$os_release" && eval "echo \"\${$1:-}\""); }
id=$(os_field ID)
codename=$(os_field VERSION_CODENAME)
name=$(os_field PRETTY_NAME)
if [ "$id" != debian ] || ! packages=$(packages_of "$codename"); then
    echo "install-deps: ${name:-this system} is not supported: deskpulse builds and is tested on $supported" >&2
    exit 1
fi
# npm fetches the CycloneDX schemas once (tests/support/fetch-cyclonedx-schema.sh):
# Debian's package, unless an npm is there already (NodeSource's nodejs
# brings its own, and conflicts with Debian's).
if command -v npm >/dev/null 2>&1; then
    # shellcheck disable=SC2086  # one word a package
    packages=$(printf '%s\n' $packages | grep -vx npm)
fi

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" \
        || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
echo "installing:$missing"
# wine32 is an i386 package: the foreign architecture must be known to apt first.
dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
$SUDO apt-get update -q
# shellcheck disable=SC2086  # one word a package
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing
