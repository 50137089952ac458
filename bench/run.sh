#!/bin/sh
# runs the benchmarks under wine and prints their table; --quick for a short run that
# only shows they work.  figures are ratios against baselines measured in the same run.
# no figure fails it; a run that did not do what a figure measures (the driver says which)
# does, once the table so far is shown
set -eu
cd "$(dirname "$0")/.."
tools/require-packages.sh
cmake --preset windows-x64 >/dev/null
cmake --build --preset windows-x64 --target bench-driver >/dev/null
state="$PWD/build/bench"
trap 'tools/wine-session.sh down "$state"' EXIT
tools/wine-session.sh up "$state"
code=0
tools/wine-session.sh text "$state" build/bin/bench-driver.exe "$@" >"$state/table.txt" 2>&1 || code=$?
cat "$state/table.txt"
exit $code
