#!/bin/sh
# The Wine prefix of the runs against the platform's own Display applet: a
# prefix of the tree's (DESKPULSE_WINE_PREFIX) with Wine 10's desk.cpl in its
# system folder, C:\windows\system32, where the loader finds it by name as
# Windows does. The stand-in runs keep the tree's other prefix, which has no
# desk.cpl of the system's: there, one would win over WINEPATH.
#
#   sh desk_prefix.sh up [STARTED]
#                            the applet from the shared cache (fetched when
#                            missing, see fetch-desk-cpl.sh),
#                            the prefix and its lasting wineserver; STARTED
#                            as for wine.sh up
#   sh desk_prefix.sh down   stops that wineserver
set -eu
support=$(cd "$(dirname "$0")" && pwd)
: "${DESKPULSE_WINE_PREFIX:?set DESKPULSE_WINE_PREFIX to the prefix of these runs}"
export DESKPULSE_WINE_PREFIX

case "${1:-}" in
up)
    applet=$(sh "$support/fetch-desk-cpl.sh")
    sh "$support/wine.sh" up ${2:+"$2"}
    system=$DESKPULSE_WINE_PREFIX/drive_c/windows/system32
    if [ ! -d "$system" ]; then
        echo "desk_prefix.sh: $system is missing after wineboot" >&2
        exit 1
    fi
    cmp -s "$applet" "$system/desk.cpl" || cp "$applet" "$system/desk.cpl"
    echo "desk.cpl $(cat "$(dirname "$applet")/VERSION") in $system"
    ;;
down)
    sh "$support/wine.sh" down
    ;;
*)
    echo "usage: desk_prefix.sh up [STARTED]|down" >&2
    exit 2
    ;;
esac
