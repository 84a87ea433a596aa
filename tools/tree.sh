# shellcheck shell=sh disable=SC2034  # the paths are for the scripts that source this
# Sourced by the tools that run the built program under Wine (run.sh,
# demo.sh, measure.sh) after they set here to tools: the Windows build tree
# and its programs (build-support/mingw-tree.sh), the tree's Wine settings
# (tests/support/wine-settings.sh), and the test harness on Python's path,
# as every test has them.
#   DESKPULSE_TREE  the Windows build tree (default: build/mingw of this
#                   checkout); its Wine prefix is DESKPULSE_TREE/wineprefix
# shellcheck source=build-support/mingw-tree.sh
. "$(dirname "${here:?set here to the folder of the sourcing script}")/build-support/mingw-tree.sh"
support=$root/tests/support
launcher=$DESKPULSE_TREE/tests/support/launcher.exe
# Each in a folder of its own, never beside the program.
standin=$DESKPULSE_TREE/tests/support/standin
adapter=$DESKPULSE_TREE/tests/support/adapter

# shellcheck source=tests/support/wine-settings.sh
. "$support/wine-settings.sh"
apply_wine_settings

PYTHONPATH=$support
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
# on; the harness makes the command, as for the tests. Redirect its output
# to a file: Wine's services would hold a pipe open.
launch_program() {
    "$PYTHON" "$support/harness.py" launch "$launcher" "$exe" "${1-}" </dev/null
}
