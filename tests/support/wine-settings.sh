# shellcheck shell=sh
# Sourced: Wine's settings for one Windows build tree, written once. wine.sh
# prints and applies them; the tools source this file to run the tree's
# programs the way the tests do. Expects DESKPULSE_TREE to name the tree.
#
#   DESKPULSE_TREE         the Windows build tree; the prefix is
#                          $DESKPULSE_TREE/wineprefix
#   DESKPULSE_WINE_PREFIX  another prefix of the tree's, in place of that
#                          one (the platform applet's runs have their own)

# wine_settings: the settings, one NAME=value a line. A prefix of the tree's
# own, quiet, headless, 32-bit, with no Mono or Gecko install prompts. (How
# the prefix binds desk.cpl is its own setting: wine.sh up.)
wine_settings() {
    echo "WINEPREFIX=${DESKPULSE_WINE_PREFIX:-$DESKPULSE_TREE/wineprefix}"
    echo "WINEDEBUG=-all"
    echo "WINEDLLOVERRIDES=mscoree,mshtml="
    echo "WINEARCH=win32"
}

# apply_wine_settings: exports them, and takes the display away: only runs
# that start their own display set one. TMPDIR goes too: Debian 13's Wine 10
# aborts whenever it is set, and Wine 8 keeps its server's socket under it,
# so that another TMPDIR would start another wineserver on the same prefix.
apply_wine_settings() {
    while IFS= read -r wine_setting; do
        export "${wine_setting?}"
    done <<EOF_WINE_SETTINGS
$(wine_settings)
EOF_WINE_SETTINGS
    unset DISPLAY WAYLAND_DISPLAY TMPDIR
}
