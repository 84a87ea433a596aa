# Sourced by the scripts that run the built program under Wine (run.sh,
# demo.sh), after they set here to build-support: the build folder, Wine's and
# Python's settings, and where the Windows tree keeps the program.
#   DESKPULSE_BUILD  the build folder (default: build in the source tree)
#   DESKPULSE_MINGW  the mingw tree (default: $DESKPULSE_BUILD/mingw)
root=$(dirname "$here")
: "${DESKPULSE_BUILD:=$root/build}"
export DESKPULSE_BUILD
. "$here/wine-env.sh"
. "$here/python-env.sh"
tree=${DESKPULSE_MINGW:-$DESKPULSE_BUILD/mingw}
exe=$tree/src/applet/windows/deskpulse.exe
