# Sourced by the scripts that run the built program under Wine (run.sh,
# demo.sh, measure.sh) after they set here to build-support: which Windows
# build tree, where its programs are, its Wine settings, and the Python of the
# project with the test harness on its path.
#   DESKPULSE_TREE  the Windows build tree (default: build/mingw of this
#                   checkout); its Wine prefix is DESKPULSE_TREE/wineprefix
root=$(dirname "$here")
: "${DESKPULSE_TREE:=$root/build/mingw}"
export DESKPULSE_TREE
exe=$DESKPULSE_TREE/src/applet/windows/deskpulse.exe
launcher=$DESKPULSE_TREE/tests/support/launcher.exe
standin=$DESKPULSE_TREE/tests/standin
adapter=$DESKPULSE_TREE/tests/realapplet/adapter

while IFS= read -r setting; do
    export "$setting"
done <<EOF_SETTINGS
$(sh "$here/wine.sh" env)
EOF_SETTINGS
unset DISPLAY WAYLAND_DISPLAY

. "$here/python-env.sh"
PYTHONPATH=$root/tests/support:$root/tests/model
PYTHONDONTWRITEBYTECODE=1
export PYTHONPATH PYTHONDONTWRITEBYTECODE

# one_argument_text "$@": stops the script unless it was given at most one
# argument, the program's whole argument text.
one_argument_text() {
    if [ $# -gt 1 ]; then
        echo "$(basename "$0"): one argument, the argument text (got $#)" >&2
        exit 2
    fi
}

# need FILE...: stops the script when a file of the tree is missing.
need() {
    for file in "$@"; do
        if [ ! -f "$file" ]; then
            echo "$(basename "$0"): $file is missing; build the Windows tree first (make mingw)" >&2
            exit 1
        fi
    done
}

# launch_program ARGUMENT_TEXT: runs deskpulse.exe under Wine with exactly the
# command line "deskpulse.exe ARGUMENT_TEXT" ("deskpulse.exe" for an empty
# text), through the launcher, which prints the whole exit code and passes it
# on. Redirect its output to a file: Wine's services would hold a pipe open.
launch_program() {
    wine "$launcher" "Z:$(printf '%s' "$exe" | sed 's|/|\\|g')" \
        "hex:$(printf 'deskpulse.exe%s' "${1:+ $1}" | od -An -v -tx1 | tr -d ' \n')" </dev/null
}
