#!/bin/sh
# installs the debian packages this project builds and runs with, when any is missing
#   require-packages.sh [more packages...]
#   require-packages.sh --llvm-version     prints the llvm version of the clang build
set -eu

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        env DEBIAN_FRONTEND=noninteractive "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo env DEBIAN_FRONTEND=noninteractive "$@"
    else
        echo "not root and no sudo: run as root: $*" >&2
        exit 1
    fi
}

# the clang build's llvm: $ZENTHA_LLVM_VERSION when set, else that of debian's own clang
# package, but at least 16: older lld cannot write the executable's checksum
if [ "${1:-}" = "--llvm-version" ]; then
    if [ -n "${ZENTHA_LLVM_VERSION:-}" ]; then
        echo "$ZENTHA_LLVM_VERSION"
        exit 0
    fi
    debian_clang() { apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1; }
    version=$(debian_clang)
    if [ -z "$version" ]; then
        # a machine whose package lists were never fetched
        as_root apt-get update -qq >&2
        version=$(debian_clang)
    fi
    if [ -z "$version" ]; then
        echo "apt knows no clang package: set ZENTHA_LLVM_VERSION" >&2
        exit 1
    fi
    [ "$version" -ge 16 ] || version=16
    echo "$version"
    exit 0
fi

packages="git cmake make g++-mingw-w64-x86-64-posix wine wine64 xvfb python3 python3-pefile googletest"
# the update kit's 32-bit dll, for 32-bit installers
packages="$packages gcc-mingw-w64-i686-posix"
# the guides' checks read markdown with markdown-it and anchor headings with its plugins
packages="$packages python3-markdown-it python3-mdit-py-plugins"
# the sample product's installers: wixl and msibuild (msitools) make its windows installer
# packages, makensis its nsis installers
packages="$packages wixl msitools nsis"
packages="$packages x11-apps imagemagick xdotool clang-tidy cppcheck"
# spin checks the update session's lock model; it preprocesses the model with the native gcc,
# which compiles the checker it writes (a fresh debian has neither)
packages="$packages spin gcc libc6-dev $*"
# what some debian releases lack, installed where apt has it: debian's c# compiler, which
# compiles the update kit's c# declarations (debian 12 and 13 have it; unstable had none in
# december 2026 and has one again in january 2027; where it is missing, their test says that
# it does not run)
optional="mono-mcs"

installed() {
    dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q "install ok installed"
}
missing=""
for package in $packages; do
    installed "$package" || missing="$missing $package"
done
optional_missing() {
    for package in $optional; do
        case " $missing " in *" $package "*) continue ;; esac
        if ! installed "$package" && apt-cache show "$package" >/dev/null 2>&1; then
            missing="$missing $package"
        fi
    done
}
optional_missing
if [ -n "$missing" ]; then
    as_root apt-get update -qq
    # a fresh machine's apt may know its optional packages only now
    optional_missing
    echo "installing:$missing"
    # shellcheck disable=SC2086
    as_root apt-get install -y --no-install-recommends $missing
fi

# wine's 32-bit half, which runs the 32-bit nsis installers and the kit's x86 dll in a
# 32-bit process: debian's wine32 of the i386 architecture, beside wine64.  debian 12 and 13
# install it; unstable could not (january 2027: a transition in its i386 archive), so
# where apt cannot install it this says so and goes on, and the tests that need it say in
# their names that they do not run (docs/building.md)
if ! installed wine32:i386; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        echo "adding the i386 architecture for wine32"
        as_root dpkg --add-architecture i386
        as_root apt-get update -qq
    fi
    # asked first without installing, so that a release where it cannot be installed
    # changes nothing
    if as_root apt-get install -s -y --no-install-recommends wine32:i386 >/dev/null 2>&1 ||
        { as_root apt-get update -qq &&
          as_root apt-get install -s -y --no-install-recommends wine32:i386 >/dev/null 2>&1; }; then
        as_root apt-get install -y --no-install-recommends wine32:i386
    else
        echo "wine32:i386 cannot be installed on this release: the tests of 32-bit programs will not run" >&2
    fi
fi
