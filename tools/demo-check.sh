#!/bin/sh
# runs the demo as a person does, in a terminal, and checks it as they see it: the demo in
# a tmux pane with no display, so on its headless X server; the pane's text as the terminal
# shows it has the double-click line as it is meant; that line, copied from the pane and run
# as it is, opens the stand-in client; then the demo's shot and its stop.  it takes over
# build/demo, so a demo that runs in this clone is stopped first.  every wait has a deadline
#   tools/demo-check.sh
set -eu
cd "$(dirname "$0")/.."
tools/require-packages.sh tmux
state="$PWD/build/demo"
client_log="$state/Palvero Host/standin-ui.log"
socket="$state/check.tmux"
pane="$state/check.pane"

# the pane as the terminal draws it: what a person sees, and can copy
screen() { tmux -S "$socket" capture-pane -p -t check >"$pane" 2>/dev/null || : >"$pane"; }
fail() {
    echo "demo-check: $*; the pane shows:" >&2
    screen
    sed 's/^/  | /' "$pane" >&2
    exit 1
}
# waits up to $1 tenths of a second for the command that follows to succeed
within() {
    tenths=$1
    shift
    while ! "$@"; do
        [ "$tenths" -gt 0 ] || return 1
        tenths=$((tenths - 1))
        sleep 0.1
    done
}
shows() { screen; grep -q "$1" "$pane"; }
client_starts() { iconv -f UTF-16LE -t UTF-8 "$client_log" 2>/dev/null | grep -c . || true; }
more_starts_than() { [ "$(client_starts)" -gt "$1" ]; }

mkdir -p "$state"
tools/demo.sh stop >/dev/null 2>&1 || true
tmux -S "$socket" kill-server 2>/dev/null || true
trap 'tools/demo.sh stop >/dev/null 2>&1 || true; tmux -S "$socket" kill-server 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
rm -f "$client_log"
# a pane wide enough that no line of the demo wraps; it stays after the demo has ended
tmux -S "$socket" -f /dev/null new-session -d -s check -x 200 -y 50 \
    "env -u DISPLAY tools/demo.sh; echo 'the demo has ended'; sleep 600"

# the demo builds what it runs first: from a fresh clone that takes some minutes
within 6000 shows 'a double-click on the icon:$\|the icon was not found\|the demo has ended' ||
    fail "the demo said nothing of the icon within 10 minutes"
screen
# the line under the demo's words, as it reads on the screen
line=$(sed -n '/a double-click on the icon:$/{n;s/^ *//;p;}' "$pane")
[ -n "$line" ] || fail "the demo printed no double-click line"
printf '%s\n' "$line" | grep -qx 'DISPLAY=:[0-9][0-9]* xdotool mousemove [0-9][0-9]* [0-9][0-9]* click --repeat 2 1' ||
    fail "the double-click line does not read as meant: \"$line\""
echo "demo-check: the pane shows: $line"

# the client that the agent opens at once, then the one the copied line opens
within 300 more_starts_than 0 || fail "the stand-in client did not open at the demo's start within 30 s"
starts=$(client_starts)
sh -c "$line" || fail "the copied line failed: $line"
within 300 more_starts_than "$starts" ||
    fail "the copied double-click opened no client within 30 s ($starts starts before it)"
echo "demo-check: the copied line opened the client"

rm -f "$state/check.png"
tools/demo.sh shot "$state/check.png" >/dev/null
[ -s "$state/check.png" ] || fail "tools/demo.sh shot wrote no picture"
echo "demo-check: tools/demo.sh shot wrote $state/check.png"
tools/demo.sh stop >/dev/null || fail "tools/demo.sh stop failed"
within 100 shows 'zenthaHost.exe ended with exit code 0' || fail "the demo did not end with the agent's exit code 0"
[ ! -e "$state/Palvero Host/zentha-update-session.lock" ] ||
    fail "the update session of tools/demo.sh stop left its lock file behind"
echo "demo-check: tools/demo.sh stop ended the demo, and its update session left no lock file"
# passed: the demo's prefix goes, as a passed test's does (the next demo makes it again)
tools/wine-session.sh down "$state" 0
