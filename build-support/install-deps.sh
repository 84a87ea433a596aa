#!/bin/sh
# Installs the Debian packages that building and testing need, only when some
# are missing. Run as root, or by a user who may use sudo.
set -eu

packages="cmake ninja-build make g++ python3 zip
g++-mingw-w64-i686 googletest libgtest-dev libbenchmark-dev
clang libclang-rt-14-dev lld python3-pefile gpg
wine wine32:i386
xvfb x11-utils imagemagick python3-matplotlib
wixl msitools python3-olefile osslsigncode openssl wine64 python3-yaml
softhsm2 libengine-pkcs11-openssl opensc gnutls-bin python3-cryptography
shellcheck pyflakes3 clang-format
python3-jsonschema
stress-ng"
# npm fetches the CycloneDX schemas once (tests/support/fetch-cyclonedx-schema.sh):
# Debian's package, unless an npm is there already (NodeSource's nodejs
# brings its own, and conflicts with Debian's).
command -v npm >/dev/null 2>&1 || packages="$packages npm"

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
