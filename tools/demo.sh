#!/bin/sh
# builds the host and runs its tray agent under wine in a demo installation folder,
# build/demo/Palvero Host, beside stand-ins for the graphical client and the native
# core.  uses your display when there is one (the wine desktop opens as a window),
# a headless X server otherwise.  ends with Ctrl+C, or when an update session starts:
#   tools/demo.sh stop
# and, from another terminal while it runs, a picture of its wine desktop:
#   tools/demo.sh shot <file.png>
set -eu
caller=$PWD
cd "$(dirname "$0")/.."
state="$PWD/build/demo"
install="$state/Palvero Host"

if [ "${1:-}" = "stop" ]; then
    # an updater's way of ending the agent: an exclusive lock on the update-session lock file
    exec tools/wine-session.sh run "$state" "$install/standin-updater.exe" \
        "$install/zentha-update-session.lock" --seconds 2
fi

if [ "${1:-}" = "shot" ]; then
    [ -n "${2:-}" ] || { echo "usage: tools/demo.sh shot <file.png>" >&2; exit 2; }
    case "$2" in
    /*) picture=$2 ;;
    *) picture="$caller/$2" ;;
    esac
    if [ -f "$state/display" ]; then
        # the headless X server shows the wine desktop and nothing else
        DISPLAY=$(cat "$state/display") xwd -root -silent | convert xwd:- "$picture"
    elif [ -n "${DISPLAY:-}" ]; then
        # on your display, just the wine desktop's window
        xwd -silent -name "Default - Wine desktop" | convert xwd:- "$picture"
    else
        echo "the demo is not running: start tools/demo.sh first" >&2
        exit 1
    fi
    echo "wrote $picture"
    exit 0
fi

tools/require-packages.sh
cmake --preset windows-x64 >/dev/null
cmake --build --preset windows-x64 --target zenthaHost standin-ui-window standin-core standin-updater

mkdir -p "$install"
cp build/bin/zenthaHost.exe "$install/"
cp build/bin/standin-ui-window.exe "$install/zenthaHost-ui.exe"
cp build/bin/standin-core.dll "$install/libtandrel.dll"
cp build/bin/standin-updater.exe "$install/"
rm -f "$install/zentha-update-session.lock"

trap 'tools/wine-session.sh down "$state"' EXIT
trap 'exit 130' INT TERM
tools/wine-session.sh up "$state" --use-display
if [ -f "$state/display" ]; then
    echo "no display here: the demo runs on the headless X server $(cat "$state/display")"
fi

cat <<TEXT
zenthaHost.exe runs in "$install".
  - the stand-in client opens at once, and again on a double-click on the blue icon
    in the wine desktop's taskbar, or from the icon's right-click menu
  - the native core:   tools/wine-session.sh run build/demo "$install/zenthaHost.exe" demo
    (its stand-in says what it got, and shows a box that closes by itself in 8 s)
  - a picture:         tools/demo.sh shot demo.png
  - stop it:           Ctrl+C here, or as an updater would: tools/demo.sh stop
TEXT
set +e
tools/wine-session.sh run "$state" "$install/zenthaHost.exe"
echo "zenthaHost.exe ended with exit code $?"
