# shellcheck shell=sh disable=SC2034  # exe is for the scripts that source this
# Sourced by the scripts that take the built program from a Windows tree
# (dist.sh here, and the tools through tools/tree.sh) after they set here to
# their own folder: which Windows build tree, where its executable is, and the
# Python of the project.
#   DESKPULSE_TREE  the Windows build tree (default: build/mingw of this
#                   checkout)
root=$(dirname "${here:?set here to the folder of the sourcing script}")
: "${DESKPULSE_TREE:=$root/build/mingw}"
export DESKPULSE_TREE
exe=$DESKPULSE_TREE/src/applet/windows/deskpulse.exe

# shellcheck source=build-support/python-env.sh
. "$root/build-support/python-env.sh"
