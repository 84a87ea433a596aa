# shellcheck shell=sh
# Sourced by test.sh and soak.sh after they set root and PYTHON: test_jobs
# prints how many tests a tree runs at a time, the test presets' figure
# (CMakePresets.json) or, on a machine with fewer processors than that, one
# per processor (nproc, which counts those this process may run on). The
# Windows tree's tests mostly wait, but their start-up times have bounds,
# and a test started on a processor that many others share misses them.
test_jobs() {
    "${PYTHON:?}" - "${root:?}/CMakePresets.json" "$(nproc)" <<'EOF_JOBS'
import json
import sys

presets, processors = json.load(open(sys.argv[1]))["testPresets"], int(sys.argv[2])
print(min(processors, [preset for preset in presets if preset["name"] == "tests"][0]["execution"]["jobs"]))
EOF_JOBS
}
