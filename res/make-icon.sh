#!/bin/sh
# renders res/icon.svg at the nine sizes and assembles res/zenthaHost.ico, every
# image kept in png form; needs rsvg-convert (librsvg2-bin) and icotool (icoutils)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
set --
for size in 16 20 24 32 40 48 64 128 256; do
    rsvg-convert --width "$size" --height "$size" --format png \
        --output "$work/$size.png" "$here/icon.svg"
    set -- "$@" "--raw=$work/$size.png"
done
icotool --create --output "$here/zenthaHost.ico" "$@"
echo "wrote $here/zenthaHost.ico"
