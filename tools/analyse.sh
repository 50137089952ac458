#!/bin/sh
# static analysis of the project's own sources, failing on any finding: clang-tidy with
# the checks of .clang-tidy over the build's compile database, and cppcheck with the
# options of tools/cppcheck-options.  both, because clang-tidy has no checks of windows
# handles and cppcheck's windows library has.
#   tools/analyse.sh [build folder]     (default build, as the windows-x64 preset makes it)
#
# the analysers of a debian release stay at one version for its life, and a newer release
# brings checks of its own.  the sources are clean under every release named here; under
# a later one, whose new checks nobody here has decided on yet, the findings are shown and
# said loudly but fail nothing, so that the test command does not stop the day an analyser
# grows.  to take a new release on, mend its findings or leave its check out (in
# .clang-tidy or tools/cppcheck-options, with the reason), and raise the number here.
# a check named in .clang-tidy that this clang-tidy does not know fails the run: clang-tidy
# itself drops an unknown name without a word
set -eu
# debian 12: clang-tidy 14, cppcheck 2.10; 13: 19, 2.17; unstable in december 2026: 21, 2.22
tidy_clean_under=21
cppcheck_clean_under=2.22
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
ours="^$(printf '%s' "$root" | sed 's/[][\\.*^$+?(){}|]/\\&/g')/(src|updater|tests|tools|bench)/"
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

tidy_version=$(clang-tidy --version | sed -n 's/.*LLVM version \([0-9][0-9]*\).*/\1/p')
cppcheck_version=$(cppcheck --version | sed -n 's/^Cppcheck \([0-9][0-9]*\.[0-9][0-9]*\).*/\1/p')
# 2.9 before 2.10: major and minor compared as numbers
newer() { [ "$(printf '%s\n%s\n' "$1" "$2" | sort -t . -k 1,1n -k 2,2n | tail -n 1)" != "$2" ]; }

# each check named in full must be one this clang-tidy runs
unknown=""
for check in $(sed -n '/^Checks:/,/^[^ ]/{/^ /p}' .clang-tidy | tr ',' '\n' | sed 's/^ *//; s/ *$//' |
    grep -v -e '^-' -e '\*' -e '^$'); do
    clang-tidy --list-checks | grep -qx " *$check" || unknown="$unknown $check"
done
if [ -n "$unknown" ]; then
    echo "clang-tidy $tidy_version does not know these checks of .clang-tidy, and would drop them:$unknown" >&2
    exit 1
fi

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
echo "clang-tidy $tidy_version: $(wc -l <"$work/files") files, $tidy_findings with findings, $(($(date +%s) - start)) s"
if [ "$tidy_findings" -gt 0 ] && newer "$tidy_version" "$tidy_clean_under"; then
    echo "NOT COUNTED: clang-tidy $tidy_version is newer than $tidy_clean_under, the newest these sources are clean under; mend or leave out its new checks (tools/analyse.sh says how)" >&2
    # what is no check's finding, a file that does not compile, still counts
    tidy_findings=$(cat "$work"/*.findings | grep -E ': (fatal )?error: ' | grep -c -v ',-warnings-as-errors\]$' || true)
fi

start=$(date +%s)
cppcheck_options=$(grep -v -e '^#' -e '^$' tools/cppcheck-options)
# the options alone, on an empty file: a library or an option this cppcheck lacks fails
# here, whatever its version
: >"$work/empty.cpp"
# shellcheck disable=SC2086 # one option a line, none with spaces
if ! cppcheck $cppcheck_options "$work/empty.cpp" >"$work/options.log" 2>&1 || [ -s "$work/options.log" ]; then
    cat "$work/options.log"
    echo "cppcheck $cppcheck_version cannot take tools/cppcheck-options" >&2
    exit 1
fi
cppcheck_status=0
# shellcheck disable=SC2086
cppcheck $cppcheck_options -j "$jobs" -Isrc -Iupdater -Itests src tests tools bench 2>&1 || cppcheck_status=$?
if [ "$cppcheck_status" -eq 0 ]; then
    echo "cppcheck $cppcheck_version: no findings, $(($(date +%s) - start)) s"
else
    echo "cppcheck $cppcheck_version: findings, $(($(date +%s) - start)) s"
    if newer "$cppcheck_version" "$cppcheck_clean_under"; then
        echo "NOT COUNTED: cppcheck $cppcheck_version is newer than $cppcheck_clean_under, the newest these sources are clean under; mend or leave out its new checks (tools/analyse.sh says how)" >&2
        cppcheck_status=0
    fi
fi

[ "$tidy_findings" -eq 0 ] && [ "$cppcheck_status" -eq 0 ]
