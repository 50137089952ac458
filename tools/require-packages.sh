#!/bin/sh
# installs the debian packages this project builds and runs with, when any is missing
set -eu

packages="cmake make g++-mingw-w64-x86-64-posix wine wine64 xvfb python3 python3-pefile googletest"
packages="$packages x11-apps imagemagick xdotool clang-tidy cppcheck $*"

missing=""
for package in $packages; do
    if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
[ -z "$missing" ] && exit 0

echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    echo "not root and no sudo: install these packages first:$missing" >&2
    exit 1
fi
$as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
