#!/bin/sh
# runs the benchmarks under wine and prints their table; --quick for a short run that
# only shows they work.  figures are ratios against baselines measured in the same run.
set -eu
cd "$(dirname "$0")/.."
tools/require-packages.sh
cmake --preset windows-x64 >/dev/null
cmake --build --preset windows-x64 --target bench-driver >/dev/null
state="$PWD/build/bench"
trap 'tools/wine-session.sh down "$state"' EXIT
tools/wine-session.sh up "$state"
tools/wine-session.sh text "$state" build/bin/bench-driver.exe "$@" >"$state/table.txt" 2>&1 || true
cat "$state/table.txt"
