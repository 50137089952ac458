#!/bin/sh
# runs inno setup's compiler, a 32-bit windows program, under wine's 32-bit half, in a wine
# prefix of the build's own, which the first run makes.  it needs no display.  paths on the
# command line are windows paths (Z: is the root of the file system).
#   iscc-wine.sh PREFIX ISCC.exe [ISCC's arguments...]
set -eu
prefix=$1
iscc=$2
shift 2
export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
# a fixed address layout, as tools/wine-session.sh says why
fixed_layout=
if setarch "$(uname -m)" -R true 2>/dev/null; then
    fixed_layout="setarch $(uname -m) -R"
fi
# from debian 14 on wineserver is only in wine's folder (tools/wine-session.sh)
wineserver=$(command -v wineserver || echo /usr/lib/x86_64-linux-gnu/wine/wineserver)
export ZENTHA_WINESERVER="$wineserver" ZENTHA_FIXED_LAYOUT="$fixed_layout"
# compilers that run side by side (make -j) make the prefix once: the first one, under the
# lock, while the others wait for it.  the lock is the one that the clone's other prefixes
# are made under, one at a time, and this prefix too shares its copies of wine's own
# programs and dlls with theirs (tools/wine-share.py): alone it would be over a gigabyte
tools=$(cd "$(dirname "$0")/../../tools" && pwd)
pool="$tools/../build/wine-files"
mkdir -p "$(dirname "$prefix")" "$(dirname "$pool")"
export ZENTHA_WINE_SHARE="$tools/wine-share.py" ZENTHA_WINE_POOL="$pool"
# shellcheck disable=SC2016 # expanded by the inner shell
flock "$pool.lock" sh -c '
    [ -f "$WINEPREFIX/system.reg" ] && exit 0
    $ZENTHA_FIXED_LAYOUT wineboot -i >"$WINEPREFIX.wineboot.log" 2>&1
    "$ZENTHA_WINESERVER" -w
    python3 "$ZENTHA_WINE_SHARE" link "$WINEPREFIX" "$ZENTHA_WINE_POOL"'
exec $fixed_layout wine "$iscc" "$@"
