# Sourced by the scripts that run Windows programs: one Wine prefix inside the
# build tree, quiet, headless, and with no Mono or Gecko install prompts.
: "${DESKPULSE_BUILD:=$(cd "$(dirname "$0")/.." && pwd)/build}"
export WINEPREFIX="${WINEPREFIX:-$DESKPULSE_BUILD/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win32
unset DISPLAY WAYLAND_DISPLAY
