# shellcheck shell=sh disable=SC2034  # cache is for the scripts that source this
# Sourced by the scripts that fetch what the tests need from outside
# (fetch-desk-cpl.sh, fetch-cyclonedx-schema.sh): the cache outside the build
# tree that every clone on this machine shares, $DESKPULSE_CACHE, else
# ${XDG_CACHE_HOME:-$HOME/.cache}/deskpulse.
cache="${DESKPULSE_CACHE:-${XDG_CACHE_HOME:-${HOME:?set HOME or DESKPULSE_CACHE}/.cache}/deskpulse}"
