#!/bin/sh
# The second platform: runs a command of this checkout (by default
# `make test`) in a Debian 13 (trixie) root, with Debian 13's compilers and
# Wine 10, beside the machine's own Debian 12 and Wine 8.
#
#   sh tools/debian13.sh [COMMAND [ARGUMENT...]]
#
# e.g. `sh tools/debian13.sh make soak SOAK_RUNS=30`. Exits with the
# command's status. Needs root (run through sudo otherwise) and, the first
# time, the network. `sh tools/debian13.sh --print-root` prints the
# root's path and does nothing else.
#
# The root is kept in a cache that every clone on this machine shares, as
# fetch-desk-cpl.sh keeps the platform's applet: CACHE/debian13/ with
#
#   root/        made by `debootstrap --variant=minbase trixie` from the
#                machine's first Debian source (DESKPULSE_DEBIAN_URI gives
#                another), under a temporary name until it is complete
#   packages     what install-deps.sh installed in it, one a line; the root
#                is brought up to date when that list changes, never else
#   builds/KEY/  the build trees of the checkout at one path (KEY is the
#                path with / as _)
#   lock         held while a run uses the root: one run at a time
#
# CACHE is $DESKPULSE_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/deskpulse.
#
# For a run, /sys, /dev, /dev/pts and /dev/shm are bound into the root, the
# checkout at its own path (a build tree's absolute paths hold on both
# sides) and builds/KEY over the checkout's build/: the root's build trees,
# Wine prefixes and so wineservers are its own, and the host's are never
# touched, while the presets, scripts and tests name build/ as they do on
# the host. The command runs in new PID and mount namespaces with a /proc of
# their own: when it ends, everything it started ends with it (a lasting
# wineserver, an Xvfb), so nothing keeps a mount busy. Every mount made here
# comes off on every exit, failures and interrupts included; mounts that a
# killed run left under the root are taken off before the next one.
set -eu

suite=trixie
cache="${DESKPULSE_CACHE:-${XDG_CACHE_HOME:-${HOME:?set HOME or DESKPULSE_CACHE}/.cache}/deskpulse}"
here=$(cd "$(dirname "$0")" && pwd -P)
repo=$(dirname "$here")

if [ "${1:-}" = --print-root ]; then
    echo "$cache/debian13/root"
    exit 0
fi
# The CycloneDX schemas come from npm's registry over TLS, which the root
# may not reach as the host does (its certificate store is Debian's own, not
# the machine's): the host fetches them into its shared cache, as the caller,
# and the root reads that folder where its own cache would keep it; so too
# the library that npm installs there for its strict validator.
schemas=$(sh "$repo/tests/support/fetch-cyclonedx-schema.sh") ||
    { echo "debian13: fetching the CycloneDX schemas on the host failed" >&2; exit 1; }
library=$(sh "$repo/tests/support/fetch-cyclonedx-schema.sh" --library) ||
    { echo "debian13: installing the CycloneDX library on the host failed" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
    exec sudo DESKPULSE_CACHE="$cache" ${DESKPULSE_DEBIAN_URI:+DESKPULSE_DEBIAN_URI="$DESKPULSE_DEBIAN_URI"} \
        sh "$0" "$@"
fi
[ $# -gt 0 ] || set -- make test

mkdir -p "$cache/debian13"
state=$(cd "$cache/debian13" && pwd -P)
root="$state/root"
build="$state/builds/$(printf '%s' "$repo" | tr / _)"
# The root's own PATH, locale and home; nothing else of the caller's
# environment (no TMPDIR: Debian 13's Wine aborts whenever it is set).
inside_env="HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=${TERM:-dumb}"

# Tenths of a second that killed processes may take to be gone.
SETTLE_TRIES=100

say() { echo "debian13: $*" >&2; }
fail() { say "$*"; exit 1; }

for tool in debootstrap unshare chroot findmnt flock; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool not found (Debian: debootstrap, util-linux, coreutils)"
done

# The mounts under a folder, deepest first.
mounts_under() {
    findmnt -rn -o TARGET | awk -v r="$1/" 'index($0, r) == 1' | sort -r
}
# The processes whose root is the root.
processes_in_root() {
    for d in /proc/[0-9]*; do
        [ "$(readlink "$d/root" 2>/dev/null)" != "$root" ] || echo "${d#/proc/}"
    done
}
# Kills them (this run holds the lock: they are a run's of this root) and
# waits until they are gone.
end_processes_in_root() {
    left=$(processes_in_root | tr "\n" " ")
    [ -n "$left" ] || return 0
    # shellcheck disable=SC2086  # one word a process
    kill -KILL $left 2>/dev/null || :
    tries=0
    while [ -n "$(processes_in_root)" ] && [ "$tries" -lt "$SETTLE_TRIES" ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
}
# Takes them off; fails when one stays, and then nothing there may be removed.
unmount_under() {
    for m in $(mounts_under "$1"); do
        umount "$m" 2>/dev/null || umount --lazy "$m" || :
    done
    [ -z "$(mounts_under "$1")" ]
}

locked=""      # set once this run holds the root's lock
mounted=""     # what this run mounted, the last first
stage=""
child=""
unmount_all() {
    for m in $mounted; do
        umount "$m" 2>/dev/null || { say "$m is busy; detaching it"; umount --lazy "$m" || :; }
    done
    mounted=""
}
finish() {
    status=$?
    if [ -n "$child" ]; then
        # The namespace's first process; when it dies, all of the run dies.
        kill -KILL "$child" 2>/dev/null || :
        wait "$child" 2>/dev/null || :
    fi
    # What is left in the root and under it is this run's only while it
    # holds the lock.
    [ -z "$locked" ] || end_processes_in_root
    unmount_all
    # debootstrap mounts /proc and /sys in the root it makes.
    if [ -n "$stage" ] && unmount_under "$stage"; then rm -rf "$stage"; fi
    left=$([ -z "$locked" ] || mounts_under "$root")
    [ -z "$left" ] || { say "still mounted under $root: $left"; [ "$status" -ne 0 ] || status=1; }
    exit "$status"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

bind() {
    mkdir -p "$2"
    mount --bind "$1" "$2"
    mounted="$2 $mounted"
    # Nothing mounted below it reaches the original, whatever the machine's
    # propagation.
    mount --make-private "$2"
}

# COMMAND... in the root, in the checkout, in new PID and mount namespaces;
# its status becomes this function's. Run in the background and waited for,
# so that a signal to this script is handled at once.
in_root() {
    # shellcheck disable=SC2086,SC2016  # inside_env: one word a setting; $1 and $@ are the inner shell's
    unshare --pid --kill-child --mount-proc="$root/proc" \
        chroot "$root" env -i $inside_env sh -c 'cd "$1" && shift && exec "$@"' sh "$repo" "$@" 9>&- &
    # child stays set: a signal's trap may run only after wait has returned.
    child=$!
    rc=0
    wait "$child" || rc=$?
    return "$rc"
}

exec 9>"$state/lock"
if ! flock -n 9; then
    say "waiting for another run of the Debian 13 root to end ($state/lock)"
    # In the background, so that a signal ends the wait at once. The lock
    # belongs to the open file, which this shell keeps.
    flock 9 &
    child=$!
    wait "$child" || exit "$?"
fi
locked=1

# What a killed run left: this run holds the lock, so none of it is in use.
# Its processes first (killing its namespace's first one ends them all).
left=$(processes_in_root | tr "\n" " ")
if [ -n "$left" ]; then
    say "ending the processes a run before left in the root: $left"
    end_processes_in_root
fi
unmount_under "$root" || fail "could not take off what a run before left mounted under $root"

if [ ! -x "$root/bin/sh" ]; then
    source=$(sh "$repo/tests/support/fetch-desk-cpl.sh" --print-source) \
        || fail "no Debian source to make the root from (set DESKPULSE_DEBIAN_URI)"
    uri="${DESKPULSE_DEBIAN_URI:-${source%%	*}}"
    uri="${uri%% *}"
    key="${source#*	}"
    keyring=""
    case "$key" in /*) [ -f "$key" ] && keyring="--keyring=$key" ;; esac
    rm -rf "$root"
    stage=$(mktemp -d "$state/.root.XXXXXX")
    say "making the root with debootstrap --variant=minbase $suite from $uri"
    # shellcheck disable=SC2086  # keyring: no word or one
    debootstrap --variant=minbase $keyring "$suite" "$stage" "$uri" >"$state/debootstrap.log" 2>&1 \
        || { tail -n 20 "$state/debootstrap.log" >&2; fail "debootstrap failed (all of it in $state/debootstrap.log)"; }
    mv -T "$stage" "$root"
    stage=""
    rm -f "$state/packages"
fi

mkdir -p "$build" "$repo/build"
bind /sys "$root/sys"
bind /dev "$root/dev"
bind /dev/pts "$root/dev/pts"
bind /dev/shm "$root/dev/shm"
bind "$repo" "$root$repo"
# A worktree's git folder lies outside the checkout (git worktree add): it
# goes in at its own path as well, for git inside (the lint, the release).
common=$(git -C "$repo" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || :)
case "$common" in "" | "$repo"/*) ;; *) bind "$common" "$root$common" ;; esac
bind "$build" "$root$repo/build"
bind "$schemas" "$root/root/.cache/deskpulse/cyclonedx-schema"
bind "$library" "$root/root/.cache/deskpulse/cyclonedx-library"

wanted=$(sh "$repo/build-support/install-deps.sh" --list "$suite")
if [ "$wanted" != "$(cat "$state/packages" 2>/dev/null)" ]; then
    say "bringing the root's packages up to date (build-support/install-deps.sh)"
    # Its output goes with this script's messages: the command's own stays clean.
    in_root sh -c 'dpkg --configure -a && sh build-support/install-deps.sh && apt-get clean' >&2 \
        || fail "installing the packages in the root failed"
    printf '%s\n' "$wanted" >"$state/packages"
fi

say "running '$*' in $root"
in_root "$@"
