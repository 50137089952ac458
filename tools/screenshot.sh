#!/bin/sh
# takes the README's picture, docs/tray.png: the agent's icon with its tooltip, and its
# open context menu, in wine's virtual desktop on a headless X server
set -eu
cd "$(dirname "$0")/.."
tools/require-packages.sh
cmake --preset windows-x64 >/dev/null
cmake --build --preset windows-x64 --target zenthaHost standin-ui tray-pose
state="$PWD/build/screenshot"
install="$state/Palvero Host"
mkdir -p "$install"
cp build/bin/zenthaHost.exe "$install/"
cp build/bin/standin-ui.exe "$install/zenthaHost-ui.exe"

trap 'tools/wine-session.sh down "$state"' EXIT
tools/wine-session.sh up "$state"
run() { tools/wine-session.sh run "$state" "$@"; }
DISPLAY=$(cat "$state/display")
export DISPLAY

run "$install/zenthaHost.exe" --tray &
sleep 3
# the icon's middle, found on the screen; the picture is the 400x120 corner of the
# desktop whose bottom right is the icon's
place=$(tools/wine-session.sh text "$state" build/bin/tray-pose.exe where) || { echo "the icon was not found on the screen" >&2; exit 1; }
x=${place% *}
y=${place#* }
crop="400x120+$((x + 10 - 400))+$((y + 10 - 120))"
run build/bin/tray-pose.exe hover "$x" "$y"
sleep 2
xwd -root -silent | convert xwd:- -crop "$crop" +repage "$state/tooltip.png"
run build/bin/tray-pose.exe menu
sleep 1
xwd -root -silent | convert xwd:- -crop "$crop" +repage "$state/menu.png"
# no time of creation (a tIME chunk, date text) in the file: the same picture is the same bytes
convert "$state/tooltip.png" "$state/menu.png" -background white -splice 8x0 +append \
    -chop 8x0 -define png:exclude-chunks=date,time +set date:create +set date:modify \
    docs/tray.png
echo "wrote docs/tray.png"
