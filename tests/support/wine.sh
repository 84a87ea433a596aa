#!/bin/sh
# Wine for one Windows build tree, with the settings of wine-settings.sh: a
# prefix of the tree's own, quiet, headless, with no Mono or Gecko install
# prompts. Each tree has its own prefix and so its own wineserver: stopping
# one tree's Wine leaves another tree's running tests alone.
#
#   sh wine.sh env           prints the settings, one NAME=value a line
#                            (CMake reads them into every Wine test's
#                            environment; scripts export them)
#   sh wine.sh up [STARTED]  makes the prefix if missing and starts a lasting
#                            wineserver with Wine's services, and for the
#                            tree's own prefix a lasting desktop; when this
#                            call started the wineserver (none was running on
#                            the prefix), it also creates the file STARTED,
#                            so that a caller may stop what it started and
#                            leave another's server alone
#   sh wine.sh down          stops the tree's wineserver and all under it
#   sh wine.sh prefix        makes the prefix as up does and leaves no
#                            wineserver of it running (for a prefix whose
#                            runs each start and stop their own)
#   sh wine.sh run PROGRAM [ARGUMENT...]
#                            runs one Windows program and passes its exit
#                            code on (Unix keeps only its low byte)
#   wine.sh PROGRAM [ARGUMENT...]
#                            the same: the top CMakeLists.txt names this
#                            script as the emulator of the tree's test programs
#
#   DESKPULSE_TREE         the Windows build tree (default: build/mingw of
#                          this checkout); DESKPULSE_WINE_PREFIX: see
#                          wine-settings.sh
#   DESKPULSE_HOLD_DESKTOP 1: up holds the desktop of a DESKPULSE_WINE_PREFIX
#                          too, as it does the tree's own prefix's
#
# up, down and run apply the settings themselves, so they work alike under
# CTest and from a shell.
set -eu

support=$(cd "$(dirname "$0")" && pwd)
: "${DESKPULSE_TREE:=$(dirname "$(dirname "$support")")/build/mingw}"
# shellcheck source=tests/support/wine-settings.sh
. "$support/wine-settings.sh"

need_wine() {
    for tool in wine wineserver; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "wine.sh: $tool not found; install wine and wine32 (build-support/install-deps.sh)" >&2
            exit 1
        fi
    done
}

command=${1:-}
case "$command" in
env|up|down|prefix|run) shift ;;
"") ;;
*) command=run ;;
esac
case "$command" in
env)
    wine_settings
    ;;
up)
    # Wine's background services would otherwise start inside the first
    # test and hold CTest's output pipe open for minutes: they get no output
    # of ours here.
    need_wine
    apply_wine_settings
    started=${1:-}
    mkdir -p "$WINEPREFIX"
    # 0: started; 2: this prefix has a wineserver already, which serves.
    status=0
    wineserver -p </dev/null >/dev/null 2>&1 || status=$?
    if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then
        echo "wine.sh: wineserver -p failed with status $status for $WINEPREFIX" >&2
        exit 1
    fi
    # Said before anything else can fail, so that the caller stops it then too.
    [ "$status" -ne 0 ] || [ -z "$started" ] || : >"$started"
    # Fills a new prefix, else only starts the services.
    if ! wine wineboot </dev/null >/dev/null 2>&1; then
        echo "wine.sh: wine wineboot failed for $WINEPREFIX" >&2
        exit 1
    fi
    # desk.cpl, bound the same way by Wine 8 and Wine 10. How each binds the
    # program's desk.cpl (checked with the stand-in beside the program, on
    # WINEPATH, and with a copy in system32):
    #   Wine 8 has no desk.cpl of its own: one beside the program always
    #     wins; one on WINEPATH loses to a copy of Wine 10's in system32,
    #     which Wine takes as a builtin.
    #   Wine 10 has a builtin desk.cpl, and wineboot puts a copy in
    #     system32. By default the builtin is loaded wherever a desk.cpl is
    #     found, beside the program and on WINEPATH too. With desk.cpl
    #     native first (n,b) one beside the program wins even over the
    #     system32 copy, one on WINEPATH only when system32 has none;
    #     native only (n) with the copy in place stops the program starting.
    # So on both: native first, in the prefix's own DllOverrides (the
    # environment's WINEDLLOVERRIDES is a list CMake would split), and no
    # desk.cpl in system32 but the platform's one that desk_prefix.sh puts
    # in its own prefix. With no desk.cpl to be found, the program does not
    # start on either Wine.
    if ! wine reg add 'HKCU\Software\Wine\DllOverrides' /v desk.cpl /t REG_SZ /d native,builtin /f \
            </dev/null >/dev/null 2>&1; then
        echo "wine.sh: could not set desk.cpl's load order in $WINEPREFIX" >&2
        exit 1
    fi
    rm -f "$WINEPREFIX/drive_c/windows/system32/desk.cpl"
    # The tree's own prefix gets a lasting desktop (desktop_holder.c says
    # why), and so does another headless one that asks for it as the tree's
    # has it (DESKPULSE_HOLD_DESKTOP=1: front_door's, whose make runs are
    # those of the tree's prefix); the others may want theirs on a display
    # of their own. READY is made by this server's holder, so a new server's
    # holder makes it anew.
    holder=$DESKPULSE_TREE/tests/support/desktop_holder.exe
    ready=$WINEPREFIX/desktop-held
    [ "$status" -ne 0 ] || rm -f "$ready"
    if { [ -z "${DESKPULSE_WINE_PREFIX:-}" ] || [ "${DESKPULSE_HOLD_DESKTOP:-}" = 1 ]; } &&
            [ -f "$holder" ] && [ ! -e "$ready" ]; then
        wine "$holder" "Z:$(printf '%s' "$ready" | sed 's|/|\\|g')" </dev/null >/dev/null 2>&1 &
        waited=0
        while [ ! -e "$ready" ]; do
            if ! kill -0 $! 2>/dev/null || [ "$waited" -ge 600 ]; then
                echo "wine.sh: the desktop holder did not start for $WINEPREFIX" >&2
                exit 1
            fi
            sleep 0.1
            waited=$((waited + 1))
        done
    fi
    ;;
down)
    apply_wine_settings
    command -v wineserver >/dev/null 2>&1 || exit 0
    # Status 1: no wineserver was running, so nothing is left to stop.
    status=0
    wineserver -k </dev/null >/dev/null 2>&1 || status=$?
    [ "$status" -le 1 ] || { echo "wine.sh: wineserver -k failed with status $status" >&2; exit 1; }
    rm -f "$WINEPREFIX/desktop-held"
    ;;
prefix)
    # Stopped whether or not up got through.
    status=0
    sh "$support/wine.sh" up || status=$?
    sh "$support/wine.sh" down
    exit "$status"
    ;;
run)
    need_wine
    apply_wine_settings
    exec wine "$@" </dev/null
    ;;
*)
    echo "usage: wine.sh env|up [STARTED]|down|prefix|run PROGRAM [ARGUMENT...]" >&2
    exit 2
    ;;
esac
