#!/bin/sh
# runs this project's test command in a fresh clone inside a minimal debian root of the
# given release, so that nothing of this machine's own packages reaches the build:
#   tools/debian-root.sh <release> <root folder> [command]
# <release> is a debian suite (bookworm, trixie, sid); the command, run in the clone,
# defaults to tools/test.sh.  the root is made with debootstrap when the folder holds
# none yet, and used as it is when it does (delete the folder for a new one); the clone
# is made anew from this repository's HEAD at every run.  needs root rights, for
# debootstrap, chroot and mounts: without them it says so and fails.
set -eu
[ $# -ge 2 ] || { echo "usage: $0 <release> <root folder> [command]" >&2; exit 2; }
release=$1
root=$2
command=${3:-tools/test.sh}
cd "$(dirname "$0")/.."
repository=$PWD
# debootstrap's own mirror, unless ZENTHA_DEBIAN_MIRROR names another
mirror=${ZENTHA_DEBIAN_MIRROR:-}

if [ "$(id -u)" -ne 0 ]; then
    echo "debian-root.sh: needs root rights (debootstrap, chroot, mounts); run it as root" >&2
    exit 1
fi
if ! command -v debootstrap >/dev/null 2>&1; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi
mkdir -p "$root"
root=$(cd "$root" && pwd)

unmount() {
    for mount in dev/shm dev/pts dev sys proc tmp; do
        umount "$root/$mount" 2>/dev/null || umount -l "$root/$mount" 2>/dev/null || true
    done
}

if [ ! -f "$root/.debootstrap-done" ]; then
    echo "== making a minimal debian $release root in $root"
    # a root that a broken run left half made is made again
    unmount
    # /proc/mounts writes a space in a path as \040
    if grep -qF " $(printf '%s' "$root" | sed 's/ /\\040/g')/" /proc/mounts; then
        echo "debian-root.sh: something is still mounted under $root; unmount it first" >&2
        exit 1
    fi
    rm -rf --one-file-system "$root"
    # debootstrap makes a broken root in a folder whose path has a space (its merged /usr
    # lacks the dynamic loader): it works in a folder of its own, which then moves in place
    stage=$(mktemp -d /var/tmp/debian-root.XXXXXX)
    chmod 755 "$stage"
    if ! debootstrap --variant=minbase "$release" "$stage" ${mirror:+"$mirror"} >"$root.debootstrap.log" 2>&1; then
        tail -n 20 "$root.debootstrap.log" >&2
        rm -rf --one-file-system "$stage"
        echo "debian-root.sh: debootstrap of $release failed (log: $root.debootstrap.log)" >&2
        exit 1
    fi
    mv "$stage" "$root"
    # packages from a dated snapshot may come with a Release past its Valid-Until
    echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99no-valid-until"
    touch "$root/.debootstrap-done"
fi

trap unmount EXIT
trap 'exit 130' INT TERM
# where mounts are refused (a sandbox may refuse them even to root), it says so and stops
mount_in() {
    if ! mount "$@"; then
        echo "debian-root.sh: cannot mount into $root (mount $*): the root cannot run here" >&2
        exit 1
    fi
}
mount_in --bind /proc "$root/proc"
mount_in --bind /sys "$root/sys"
mount_in --bind /dev "$root/dev"
mount_in --bind /dev/pts "$root/dev/pts"
mount_in -t tmpfs tmpfs "$root/dev/shm"
mount_in -t tmpfs tmpfs "$root/tmp"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# npm in the root trusts what this machine trusts: a network whose https goes through a
# proxy of its own is trusted here, and the root's fresh certificates do not know it
# (npm then fails with SELF_SIGNED_CERT_IN_CHAIN; tools/require-innosetup.sh)
npm_cafile=
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
    cp /etc/ssl/certs/ca-certificates.crt "$root/etc/zentha-build-machine-ca.crt"
    npm_cafile=ZENTHA_NPM_CAFILE=/etc/zentha-build-machine-ca.crt
fi

# the clone in a folder with a space, as the project's users have them
clone="$root/work/fresh clone"
rm -rf "$root/work"
mkdir -p "$root/work"
git clone --quiet "$repository" "$clone"
echo "== debian $release: $command in a fresh clone of $(git -C "$repository" rev-parse --short HEAD)"
# nothing of this machine's environment goes in: only what a login on the root would have
chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb $npm_cafile /bin/sh -c "cd '/work/fresh clone' && $command"
