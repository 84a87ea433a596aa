#!/bin/sh
# Stops the build tree's wineserver and everything still running under it.
. "$(dirname "$0")/wine-env.sh"
wineserver -k </dev/null >/dev/null 2>&1 || true
