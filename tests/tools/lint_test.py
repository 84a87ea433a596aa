#!/usr/bin/python3
"""Checks tools/lint.sh on scratch trees: a copy of lint.sh with the
project's .shellcheckrc and .clang-format in a small git tree of clean files,
once as it is and once per planted fault, each fault in a file of its own
kind (a shell script, the CI entry point, Python, C, C++, a header). The
clean tree must pass with lint's "found nothing" line; each fault must make
lint exit 1 and name the faulty file, on its own: with every other file
clean, a tool that only warns would pass the tree. No run may change a file.

    python3 lint_test.py --source-dir DIR

Run it as a script; it prints each failed check with what it wanted and what
it got, and exits non-zero when any failed. Needs git, shellcheck, pyflakes3
and clang-format, as make lint does.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import checks
import harness

# The project's files that lint reads, copied to each scratch tree.
LINT_FILES = ["tools/lint.sh", ".shellcheckrc", ".clang-format"]

# A scratch tree's clean files, one of every kind lint looks at.
CLEAN = {
    ".ci/run": "#!/bin/sh\n# The scratch tree's CI entry point.\nset -eu\necho \"$1\"\n",
    "tools/step.sh": "#!/bin/sh\n# A step of the scratch tree.\nset -eu\nfor file in \"$@\"; do\n"
                     "    echo \"$file\"\ndone\n",
    "tools/step.py": "import sys\n\nprint(sys.argv)\n",
    "src/step.c": "int step(int value)\n{\n    return value + 1;\n}\n",
    "src/step.cpp": "namespace scratch {\nint twice(int value)\n{\n    return value * 2;\n}\n}\n",
    "src/step.h": "#ifndef STEP_H\n#define STEP_H\nint step(int value);\n#endif\n",
}

# (what, file, its faulty text): each replaces one clean file of the tree.
FAULTS = [
    ("an unquoted expansion in the CI entry point", ".ci/run",
     "#!/bin/sh\n# The scratch tree's CI entry point.\nset -eu\necho $1\n"),
    ("an unquoted expansion in a shell script", "tools/step.sh",
     "#!/bin/sh\n# A step of the scratch tree.\nset -eu\nfor file in $*; do\n    echo \"$file\"\ndone\n"),
    ("an unused import in Python", "tools/step.py", "import os\nimport sys\n\nprint(sys.argv)\n"),
    ("C not in the project's format", "src/step.c", "int step(int value) {\n  return value+1;\n}\n"),
    ("C++ not in the project's format", "src/step.cpp",
     "namespace scratch {\nint twice(int value) { return value*2; }\n}\n"),
    ("a header not in the project's format", "src/step.h",
     "#ifndef STEP_H\n#define STEP_H\nint   step(int value) ;\n#endif\n"),
]

LINT_WITHIN = 120.0  # s for lint over a scratch tree


def make_tree(folder, source_dir, files):
    """A git tree in folder with lint's own files from source_dir and files
    (path: text), all added to the index, which is where lint takes its file
    list from."""
    for path in LINT_FILES:
        os.makedirs(os.path.dirname(os.path.join(folder, path)) or folder, exist_ok=True)
        shutil.copyfile(os.path.join(source_dir, path), os.path.join(folder, path))
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
        with open(os.path.join(folder, path), "w") as f:
            f.write(text)
    for command in (["git", "init", "-q"], ["git", "add", "-A"]):
        subprocess.run(command, cwd=folder, check=True, stdin=subprocess.DEVNULL, capture_output=True)


def contents(folder):
    """Every file of the tree outside .git, path to bytes."""
    found = {}
    for top, dirs, names in os.walk(folder):
        dirs[:] = [d for d in dirs if d != ".git"]
        for name in names:
            with open(os.path.join(top, name), "rb") as f:
                found[os.path.relpath(os.path.join(top, name), folder)] = f.read()
    return found


def lint(folder):
    """Runs the tree's lint.sh; gives (status, output)."""
    done = subprocess.run(["sh", os.path.join(folder, "tools", "lint.sh")], cwd=folder, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=LINT_WITHIN)
    return done.returncode, done.stdout + done.stderr


def check_tree(report, source_dir, what, files, fault_in):
    """Lint over a scratch tree with files; fault_in: the faulty file, or
    None for a clean tree."""
    folder = tempfile.mkdtemp(prefix="deskpulse-lint-test-")
    try:
        make_tree(folder, source_dir, files)
        before = contents(folder)
        status, output = lint(folder)
        shown = output.strip().replace("\n", " | ")
        if fault_in is None:
            report.equal("%s: lint's exit status (%s)" % (what, shown), 0, status)
            report.equal("%s: lint's last line" % what, "lint: shellcheck, pyflakes and clang-format found nothing",
                         output.strip().splitlines()[-1] if output.strip() else "")
        else:
            report.equal("%s: lint's exit status (%s)" % (what, shown), 1, status)
            named = sorted({line.split(":")[0] for line in output.splitlines() if ":" in line
                            and line.split(":")[0] in files})
            report.equal("%s: the files lint names" % what, [fault_in], named)
        report.equal("%s: the files after lint" % what, before, contents(folder))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", required=True, help="the project's source tree")
    options = parser.parse_args()
    for tool in ("git", "shellcheck", "pyflakes3", "clang-format"):
        if shutil.which(tool) is None:
            return harness.cannot_run("%s not found: install what build-support/install-deps.sh lists" % tool)
    report = checks.Tally()
    check_tree(report, options.source_dir, "the clean tree", CLEAN, None)
    for what, path, text in FAULTS:
        check_tree(report, options.source_dir, what, dict(CLEAN, **{path: text}), path)
    return report.end()


if __name__ == "__main__":
    sys.exit(main())
