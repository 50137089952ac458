#!/bin/sh
# static analysis of the project's own sources, failing on any finding: clang-tidy with
# the checks of .clang-tidy over the build's compile database, and cppcheck with the
# options of tools/cppcheck-options.  both, because clang-tidy has no checks of windows
# handles and cppcheck's windows library has.
#   tools/analyse.sh [build folder]     (default build, as the windows-x64 preset makes it)
set -eu
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
jobs=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

if [ ! -f "$build/compile_commands.json" ]; then
    echo "no $build/compile_commands.json: configure with cmake --preset windows-x64 first" >&2
    exit 2
fi

# our sources in the compile database, each once (clang-tidy runs every compile command
# of a file, so each variant of a stand-in is looked at); and the compiler they build with
ours="^$(printf '%s' "$root" | sed 's/[][\\.*^$+?(){}|]/\\&/g')/(src|tests|tools|bench)/"
python3 - "$build/compile_commands.json" "$ours" "$work/files" >"$work/compiler" <<'EOF'
import json, re, shlex, sys
entries = [e for e in json.load(open(sys.argv[1])) if re.match(sys.argv[2], e["file"])]
with open(sys.argv[3], "w") as files:
    files.write("".join(f + "\n" for f in sorted({e["file"] for e in entries})))
print(shlex.split(entries[0]["command"])[0] if entries else "")
EOF

# clang does not read gcc's folder 12-posix as a version and so finds no libstdc++: it
# gets the c++ headers that the build's own compiler uses
compiler=$(cat "$work/compiler")
cxx_headers=$("$compiler" -xc++ -E -v - </dev/null 2>&1 |
    sed -n '/^#include <\.\.\.>/,/^End of search list/p' | grep '/c++' || true)
if [ -z "$cxx_headers" ]; then
    echo "the compiler of $build/compile_commands.json ($compiler) names no c++ headers" >&2
    exit 2
fi
set --
for dir in $cxx_headers; do
    set -- "$@" "--extra-arg=-isystem$dir"
done

start=$(date +%s)
# one clang-tidy per file, side by side, each into a log of its own
tr '\n' '\0' <"$work/files" | xargs -0 -P "$jobs" -n 1 sh -c '
    work=$1
    shift
    for file; do :; done
    log="$work/$(echo "$file" | tr / _).log"
    clang-tidy --quiet "$@" >"$log" 2>&1 || mv "$log" "$log.findings"
' tidy "$work" -p "$build" --header-filter="$ours" "$@" || true
tidy_findings=$(find "$work" -name '*.findings' | wc -l)
if [ "$tidy_findings" -gt 0 ]; then
    # a header's finding comes from every file that includes it: each is shown once,
    # with its notes
    cat "$work"/*.findings | grep -v -E '^[0-9]+ warnings?( and [0-9]+ errors?)? generated\.$' |
        awk 'BEGIN { shown = 1 } /^[^ ].*:[0-9]+:[0-9]+: (warning|error): / { shown = !seen[$0]++ } shown'
fi
echo "clang-tidy: $(wc -l <"$work/files") files, $tidy_findings with findings, $(($(date +%s) - start)) s"

start=$(date +%s)
cppcheck_status=0
# shellcheck disable=SC2046 # one option a line, none with spaces
cppcheck $(grep -v -e '^#' -e '^$' tools/cppcheck-options) -j "$jobs" -Isrc -Itests \
    src tests tools bench 2>&1 || cppcheck_status=$?
if [ "$cppcheck_status" -eq 0 ]; then
    echo "cppcheck: no findings, $(($(date +%s) - start)) s"
else
    echo "cppcheck: findings, $(($(date +%s) - start)) s"
fi

[ "$tidy_findings" -eq 0 ] && [ "$cppcheck_status" -eq 0 ]
