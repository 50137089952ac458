#!/bin/sh
# the update session's lock protocol checked by spin: the model as built holds in every
# interleaving (no assert fails, no process stops where it may not), and each fault that it
# carries gives a trace, whose replay fails the assert that the fault is about; so does the
# claim about the agents without its condition, a kill inside a session
#   check_lock_model.sh <model.pml>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
model=$1

. "$here/support/check.sh"

for tool in spin gcc; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "FAILED: $tool is not installed (tools/require-packages.sh installs it)"
        exit 1
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# the asserts a fault may break, by what they say
assert_line() {
    line=$(grep -n -F "$1" "$model" | cut -d: -f1)
    if [ "$(echo "$line" | wc -w)" -ne 1 ]; then
        echo "FAILED: $model holds not exactly one $1" >&2
        exit 1
    fi
    echo "$line"
}
agent_ends_by_updaters_lock=$(assert_line 'assert(excl != USER || EXCUSED)')
success_only_when_gone=$(assert_line 'assert(result != OK ||')
failure_names_the_keeper=$(assert_line 'assert(result != DENIED)')

# spin and pan in a folder of their own: run <name> [-DMACRO]; pan's report is <name>/pan.out.
# pan searches this model in a few seconds unoptimised, and compiles four times faster
run() {
    dir="$work/$1"
    shift
    mkdir "$dir"
    cp "$model" "$dir/model.pml"
    (cd "$dir" && spin "$@" -a model.pml >spin.out 2>&1 && gcc -O0 -w -DSAFETY -o pan pan.c &&
        ./pan -w20 >pan.out 2>&1) || { cat "$dir/spin.out" "$dir/pan.out" 2>/dev/null; return 1; }
}

# the whole space searched and no error: no assert fails, no invalid end state
holds() {
    run as-built || return 1
    out="$work/as-built/pan.out"
    if grep -q 'errors: 0$' "$out" && ! grep -q 'max search depth too small' "$out"; then
        grep -E 'depth reached|states, stored|elapsed' "$out"
        return 0
    fi
    cat "$out"
    return 1
}

# breaks <macro> <line>: a trace is found, and it fails the assert at that line
breaks() {
    run "$1" "-D$1" || return 1
    dir="$work/$1"
    if ! grep -q 'errors: [1-9]' "$dir/pan.out"; then
        cat "$dir/pan.out"
        echo "no trace found with -D$1"
        return 1
    fi
    (cd "$dir" && spin -t "-D$1" model.pml >replay.out 2>&1) || true
    if ! grep -q "model.pml:$2, Error: assertion violated" "$dir/replay.out"; then
        grep -E 'Error|violated|invalid end' "$dir/replay.out" "$dir/pan.out" || true
        echo "the trace with -D$1 does not fail the assert at line $2"
        return 1
    fi
    grep 'errors:' "$dir/pan.out"
}

check "the protocol as built holds in every interleaving" holds

# each fault, and the assert it must be caught by
while read -r fault line; do
    check "-D$fault gives a trace that fails the assert at line $line" breaks "$fault" "$line"
done <<EOF
GIVE_ACCESS_BEFORE_LOCK $agent_ends_by_updaters_lock
CLOSE_ACCESS_AFTER_UNLOCK $agent_ends_by_updaters_lock
UNLOCK_WHILE_A_LOOK_IS_OPEN $agent_ends_by_updaters_lock
SUCCESS_WITHOUT_DELETE $success_only_when_gone
BLIND_TO_OTHERS_MARK $failure_names_the_keeper
EOF

# what the design cannot prevent: an updater killed inside its session leaves the file open
# to users and unlocked, and a user's lock then ends an agent
check "-DKILL_NOT_EXCUSED gives a trace that fails the assert at line $agent_ends_by_updaters_lock" \
    breaks KILL_NOT_EXCUSED "$agent_ends_by_updaters_lock"

[ "$failures" -eq 0 ]
