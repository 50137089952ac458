#!/bin/sh
# runs a link of a binary that ships, told to be verbose, and keeps what the linker says in a
# file: which file it read and which archive member it loaded, the record that the release's
# bill of materials and notices are made from (lld says it on stderr, gnu ld's trace on
# stdout).  its warnings and errors are shown as a link's are
#   link-log.sh <log> <link command...>
set -u
log=$1
shift
mkdir -p "$(dirname "$log")"
"$@" >"$log" 2>&1
status=$?
if [ $status -ne 0 ]; then
    cat "$log" >&2
else
    grep -E ': (warning|error): ' "$log" >&2 || true
fi
exit $status
