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
# own, quiet, headless, 32-bit, with no Mono or Gecko install prompts, and
# desk.cpl bound the same way by Wine 8 and Wine 10 (desk.cpl=n,b).
#
# How each Wine binds the program's desk.cpl (checked with the stand-in
# beside the program, on WINEPATH and with a copy in system32):
#   Wine 8 has no desk.cpl of its own: one beside the program always wins;
#     one on WINEPATH loses to a copy of Wine 10's in system32, which Wine
#     takes as a builtin.
#   Wine 10 has a builtin desk.cpl, and wineboot puts a copy in system32.
#     By default the builtin is loaded wherever a desk.cpl is found, beside
#     the program and on WINEPATH too. With desk.cpl=n,b a native one
#     beside the program wins even over the system32 copy; one on WINEPATH
#     only when system32 has none. desk.cpl=n with the copy in place stops
#     the program from starting.
# So, on both: desk.cpl=n,b, and no desk.cpl in system32 of a prefix for
# the stand-in (wine.sh up takes Wine 10's copy away; desk_prefix.sh puts
# the platform's one back in its own prefix). With no desk.cpl to be found
# the program does not start, on either Wine.
wine_settings() {
    echo "WINEPREFIX=${DESKPULSE_WINE_PREFIX:-$DESKPULSE_TREE/wineprefix}"
    echo "WINEDEBUG=-all"
    echo "WINEDLLOVERRIDES=mscoree,mshtml=;desk.cpl=n,b"
    echo "WINEARCH=win32"
}

# apply_wine_settings: exports them, and takes the display away: only runs
# that start their own display set one.
apply_wine_settings() {
    while IFS= read -r wine_setting; do
        export "${wine_setting?}"
    done <<EOF_WINE_SETTINGS
$(wine_settings)
EOF_WINE_SETTINGS
    unset DISPLAY WAYLAND_DISPLAY
}
