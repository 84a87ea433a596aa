#!/bin/sh
# The project's lint, run by `make lint` and by `make test`: shellcheck over
# every shell script (the files they source followed, see .shellcheckrc),
# pyflakes over the Python, and clang-format against .clang-format over the
# C and C++ sources, each without changing a file. Every finding is printed
# as FILE:LINE:COLUMN: and the message; the exit status is 1 when any of the
# three found something. The files are the ones git tracks.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1

for tool in shellcheck pyflakes3 clang-format; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "lint: $tool not found; install what build-support/install-deps.sh lists" >&2
        exit 1
    fi
done

# The shell scripts: *.sh and the CI entry point; the sourced ones say their
# shell in a shellcheck directive.
shell_scripts() {
    git ls-files -z '*.sh' .ci/run
}
python_files() {
    git ls-files -z '*.py'
}
c_sources() {
    git ls-files -z '*.c' '*.cpp' '*.h'
}

status=0
shell_scripts | xargs -0 shellcheck -x -f gcc || status=1
python_files | xargs -0 pyflakes3 || status=1
c_sources | xargs -0 clang-format --dry-run -Werror || status=1
if [ "$status" -eq 0 ]; then
    echo "lint: shellcheck, pyflakes and clang-format found nothing"
fi
exit "$status"
