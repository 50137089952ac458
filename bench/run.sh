#!/bin/sh
# runs the benchmarks under wine and prints their table; --quick for a short run that
# only shows they work.  figures are ratios against baselines measured in the same run.
# both builds' hosts are measured: the gcc build's driver runs its own host and the clang
# build's (configured as tools/test.sh configures it), each in an installation folder of
# its own beside the gcc build's baselines.  the upgrade figure (bench/installer_upgrade.py)
# follows, with the sample product's installers in a prefix of its own once the driver's
# session is down; --quick measures one round of its nsis installers.  no figure fails it;
# a run that did not do what a figure measures (the driver says which) does, once the
# table so far is shown
set -eu
cd "$(dirname "$0")/.."
llvm=$(tools/require-packages.sh --llvm-version)
tools/require-packages.sh "clang-$llvm" "lld-$llvm" "llvm-$llvm"
cmake --preset windows-x64 >/dev/null
cmake --preset windows-x64-clang -DZENTHA_LLVM_SUFFIX="-$llvm" >/dev/null
cmake --build --preset windows-x64 --target bench-driver bench-upgrade >/dev/null
cmake --build --preset windows-x64-clang --target zenthaHost >/dev/null
# wine sees the root as drive Z:
clang_host="Z:$(printf '%s' "$PWD/build-clang/bin/zenthaHost.exe" | tr / '\\')"
state="$PWD/build/bench"
trap 'tools/wine-session.sh down "$state"' EXIT
tools/wine-session.sh up "$state"
code=0
tools/wine-session.sh text "$state" build/bin/bench-driver.exe "$@" --host clang "$clang_host" \
    >"$state/table.txt" 2>&1 || code=$?
tools/wine-session.sh down "$state"
case " $* " in
*" --quick "*) quick=--quick ;;
*) quick= ;;
esac
/usr/bin/python3 bench/installer_upgrade.py $quick build "$state/upgrade" >>"$state/table.txt" 2>&1 ||
    code=$?
cat "$state/table.txt"
exit $code
