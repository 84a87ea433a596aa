#!/bin/sh
# Runs one Windows program under the build tree's Wine prefix and passes its
# exit code on (Unix keeps only the low byte of it).
. "$(dirname "$0")/wine-env.sh"
exec wine "$@" </dev/null
