#!/bin/sh
# builds everything twice, with gcc and gnu ld (windows-x64) and with clang and lld
# (windows-x64-clang), analyses the sources (tools/analyse.sh), and runs every test of
# both builds under wine.  each build has a wine session and a headless X server of its
# own, so the two suites run side by side; the clang build's is written to a file and
# shown after the gcc build's
set -eu
cd "$(dirname "$0")/.."
# the clang build takes the llvm of this debian release (tools/require-packages.sh says
# which; ZENTHA_LLVM_VERSION=N names another)
llvm=$(tools/require-packages.sh --llvm-version)
# from debian 13 on, the cyclonedx library that a release's sbom is made and checked with:
# the clang build's tests then make a release
cyclonedx=
if apt-cache show python3-cyclonedx-lib >/dev/null 2>&1; then
    cyclonedx="python3-cyclonedx-lib python3-jsonschema"
fi
# the release bill's libraries, whose licence logic the gcc build's tests check, and mypy,
# which checks its type hints
tools/require-packages.sh "clang-$llvm" "lld-$llvm" "llvm-$llvm" osslsigncode openssl $cyclonedx \
    python3-debian python3-license-expression mypy
cmake --preset windows-x64 >/dev/null
cmake --preset windows-x64-clang -DZENTHA_LLVM_SUFFIX="-$llvm" >/dev/null
# the clang build goes beside the gcc build, into a file that is shown if it fails
clang_build_log="$PWD/build-clang/build.log"
cmake --build --preset windows-x64-clang >"$clang_build_log" 2>&1 &
clang_build=$!
if ! cmake --build --preset windows-x64; then
    wait $clang_build || true
    exit 1
fi
if ! wait $clang_build; then
    cat "$clang_build_log"
    exit 1
fi
tools/analyse.sh build
gcc_state="$PWD/build/wine"
clang_state="$PWD/build-clang/wine"
# each suite's prefix goes when the suite passed, and stays for reading when it failed or
# was stopped (an exit status of 1 until the suite has said otherwise)
gcc_code=1
clang_code=1
trap 'tools/wine-session.sh down "$gcc_state" $gcc_code; tools/wine-session.sh down "$clang_state" $clang_code' EXIT
trap 'exit 130' INT TERM
tools/wine-session.sh up "$gcc_state"
tools/wine-session.sh up "$clang_state"
clang_log="$PWD/build-clang/ctest.log"
ctest --preset windows-x64-clang "$@" >"$clang_log" 2>&1 &
clang_suite=$!
echo "== windows-x64: gcc and gnu ld"
code=0
ctest --preset windows-x64 "$@" || code=$?
gcc_code=$code
code=0
wait $clang_suite || code=$?
clang_code=$code
echo "== windows-x64-clang: clang and lld $llvm"
cat "$clang_log"
[ $gcc_code -eq 0 ] && [ $clang_code -eq 0 ]
