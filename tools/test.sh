#!/bin/sh
# builds everything, analyses the sources (tools/analyse.sh) and runs every test under
# wine, on a headless X server of its own
set -eu
cd "$(dirname "$0")/.."
tools/require-packages.sh
cmake --preset windows-x64 >/dev/null
cmake --build --preset windows-x64
tools/analyse.sh build
state="$PWD/build/wine"
trap 'tools/wine-session.sh down "$state"' EXIT INT TERM
tools/wine-session.sh up "$state"
ctest --preset windows-x64 "$@"
