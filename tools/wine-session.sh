#!/bin/sh
# starts or stops a wine session for a build: its own prefix under <state>/prefix, a
# virtual desktop, one warm wineserver, and a headless X server unless asked to use
# the current display.  stops only what it started.  "run" runs a windows program in
# the session, with its prefix, display and locale; "text" runs it the same way for a
# script that reads what it prints: its output as unix text, lines ending in LF alone.
#
#   wine-session.sh up <state> [--use-display]
#   wine-session.sh run <state> <program> [arguments...]
#   wine-session.sh text <state> <program> [arguments...]
#   wine-session.sh down <state> [<exit status of the tests that ran in it>]
#
# a test's prefix is some 700 MB: given the tests' exit status, down removes the prefix
# when it is 0 and keeps it for reading, saying where, when it is not.  without one it
# keeps the prefix, which the next up then takes as it is (a prefix takes seconds to make).
# the prefixes of one clone share their copies of wine's own programs and dlls, most of a
# prefix, through links into build/wine-files (tools/wine-share.py), which empties itself
# as the prefixes go
set -eu
tools=$(cd "$(dirname "$0")" && pwd)
pool="$tools/../build/wine-files"

action=$1
# wine wants an absolute prefix
state=$(mkdir -p "$2" && cd "$2" && pwd)
use_display=${3:-}
verdict=${3:-}
export WINEPREFIX="$state/prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
# wine turns file names into the locale's bytes: without utf-8 no name outside ascii survives
export LC_ALL=C.UTF-8

# wine's own programs, on the PATH or where debian's wine package keeps them: up to debian
# 13 every one is on the PATH; from debian 14 on (unstable, 2026) wineserver is only in
# wine's folder, /usr/lib/x86_64-linux-gnu/wine, while wine and wineboot stay on the PATH
wine_program() {
    for found in "$(command -v "$1" 2>/dev/null)" "/usr/lib/x86_64-linux-gnu/wine/$1" "/usr/lib/wine/$1"; do
        if [ -n "$found" ] && [ -x "$found" ]; then
            echo "$found"
            return 0
        fi
    done
    echo "wine-session.sh: no $1, neither on the PATH nor in /usr/lib/x86_64-linux-gnu/wine or /usr/lib/wine: is debian's wine package installed (tools/require-packages.sh)?" >&2
    return 1
}
wine=$(wine_program wine) || exit 1
wineboot=$(wine_program wineboot) || exit 1
wineserver=$(wine_program wineserver) || exit 1

# wine's programs run with a fixed address layout.  debian's wine starts without wine's
# preloader, so nothing keeps the kernel's random heap (placed anywhere in the gigabyte
# above the loader) off the page where wine maps a process's shared user data: about one
# start in ten thousand then dies at once ("failed to map the shared user data"), and the
# CreateProcessW that started it fails with error 1359.  the layout is inherited by every
# program these start in turn.  where the layout cannot be fixed (a sandbox may refuse
# it), wine runs as it is
fixed_layout=
if setarch "$(uname -m)" -R true 2>/dev/null; then
    fixed_layout="setarch $(uname -m) -R"
fi

# the display is ours once the server that holds its lock file is ours: the lock holds its
# pid.  two sessions starting at once may both find a number free; the server that comes
# second then finds the lock taken and ends, but for a moment it is still alive while the
# other one's socket is there already, and the socket alone would make the number seem ours
owns_display() {
    [ -e "/tmp/.X11-unix/X$1" ] && [ "$(tr -d ' \n' <"/tmp/.X$1-lock" 2>/dev/null)" = "$2" ]
}

start_xvfb() {
    # a display whose socket file is free may still be taken (an X server of another
    # mount namespace holds its abstract socket): then the next number is tried
    number=90
    while [ $number -lt 190 ]; do
        if [ ! -e "/tmp/.X11-unix/X$number" ] && [ ! -e "/tmp/.X$number-lock" ]; then
            Xvfb ":$number" -screen 0 1024x768x24 -nolisten tcp >"$state/xvfb.log" 2>&1 &
            pid=$!
            tries=0
            while kill -0 $pid 2>/dev/null && ! owns_display $number $pid && [ $tries -lt 100 ]; do
                tries=$((tries + 1))
                sleep 0.1
            done
            if owns_display $number $pid && kill -0 $pid 2>/dev/null; then
                echo $pid >"$state/xvfb.pid"
                echo ":$number" >"$state/display"
                return 0
            fi
            kill $pid 2>/dev/null || true
        fi
        number=$((number + 1))
    done
    echo "Xvfb did not start: $(tail -n 3 "$state/xvfb.log")" >&2
    exit 1
}

case "$action" in
run | text)
    shift 2
    if [ -f "$state/display" ]; then
        DISPLAY=$(cat "$state/display")
        export DISPLAY
    fi
    [ "$action" = text ] || exec $fixed_layout "$wine" "$@"
    # a windows program's lines end in CR LF; a shell that takes them in (a command
    # substitution drops only the LF) keeps the CR, which sends a terminal's cursor back to
    # the line's start wherever the text is printed.  taken through files, not pipes:
    # wine's helper processes can hold a pipe open for seconds after the program has ended
    out=$(mktemp) err=$(mktemp)
    trap 'rm -f "$out" "$err"' EXIT
    code=0
    $fixed_layout "$wine" "$@" >"$out" 2>"$err" || code=$?
    cr=$(printf '\r')
    sed "s/$cr\$//" "$out"
    sed "s/$cr\$//" "$err" >&2
    exit $code
    ;;
up)
    mkdir -p "$state"
    "$0" down "$state"
    if [ "$use_display" = "--use-display" ] && [ -n "${DISPLAY:-}" ]; then
        rm -f "$state/display"
    else
        start_xvfb
        DISPLAY=$(cat "$state/display")
        export DISPLAY
    fi
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        # the clone's prefixes are made one at a time: each is whole until its copies are
        # shared, and two made at once (the installers' tests start together) would be
        # whole at once.  wine's programs get no copy of the lock's descriptor
        mkdir -p "$(dirname "$pool")"
        exec 9>"$pool.lock"
        flock 9
        $fixed_layout "$wineboot" -i >"$state/wineboot.log" 2>&1 9>&-
        "$wineserver" -w 9>&-
        python3 "$tools/wine-share.py" link "$WINEPREFIX" "$pool" 9>&-
        flock -u 9
        exec 9>&-
    fi
    # a virtual desktop carries the taskbar; without it wine shows a stand-alone tray
    # window, and removing the last icon stalls on an X server without a window manager.
    # with the desktop's shell on, wine 8 and wine 10 show the same taskbar along its
    # bottom edge, the notification area at its right end; without it, wine 10 shows the
    # icons in a window of their own at the desktop's top left
    $fixed_layout "$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
    $fixed_layout "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null 2>&1
    $fixed_layout "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops\Default' /v EnableShell /t REG_DWORD /d 1 /f >/dev/null 2>&1
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w
    # one server for the whole run, and wine's own services started once with their
    # stdio detached, so that they do not hold a caller's pipes open
    "$wineserver" -p
    $fixed_layout "$wine" cmd /c exit </dev/null >/dev/null 2>&1
    ;;
down)
    if [ -d "$WINEPREFIX" ]; then
        "$wineserver" -k 2>/dev/null || true
        "$wineserver" -w 2>/dev/null || true
    fi
    if [ -f "$state/xvfb.pid" ]; then
        kill "$(cat "$state/xvfb.pid")" 2>/dev/null || true
        rm -f "$state/xvfb.pid"
    fi
    rm -f "$state/display"
    if [ -n "$verdict" ] && [ -d "$WINEPREFIX" ]; then
        if [ "$verdict" = 0 ]; then
            rm -rf --one-file-system "$WINEPREFIX"
            python3 "$tools/wine-share.py" prune "$pool"
        else
            echo "wine-session.sh: the tests failed: their wine prefix stays for reading, in $WINEPREFIX" >&2
        fi
    fi
    ;;
*)
    echo "usage: $0 up|run|text|down <state> ..." >&2
    exit 2
    ;;
esac
