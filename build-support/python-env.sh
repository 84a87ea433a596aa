# shellcheck shell=sh
# Sourced by the scripts, and read by CMake at configure time: the Python that
# runs the project's checks and tools. It is Debian's own interpreter, because
# the checks import Debian's python3-* packages (pefile, matplotlib), which a
# python3 found earlier on PATH (pyenv, a virtual environment) lacks. Set
# PYTHON to use another one that has them.
: "${PYTHON:=/usr/bin/python3}"
export PYTHON
