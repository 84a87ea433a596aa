#!/bin/sh
# Creates the build tree's Wine prefix if it is missing and starts a lasting
# wineserver for it. Wine's background services would otherwise start inside
# the first test and hold CTest's output pipe open for minutes.
set -eu
. "$(dirname "$0")/wine-env.sh"
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || true
wine wineboot </dev/null >/dev/null 2>&1 || true
