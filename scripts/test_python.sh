#!/usr/bin/env bash
# Builds and installs the Python package into a fresh virtual environment under
# build/ with Debian's own Python (whatever python3 comes first on PATH), then
# runs its tests. Offline: everything comes from Debian's packages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
venv="$root/build/python-venv"

bash scripts/install_deps.sh python

rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
VESK_CMAKE_ARGS="-DVESK_WARNINGS_AS_ERRORS=ON ${VESK_CMAKE_ARGS:-}" \
  "$venv/bin/python" -m pip install --quiet --no-build-isolation --no-index "$root/python"
# From outside the source tree, so the tests import the installed package.
cd "$root/build"
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests"
