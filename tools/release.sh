#!/bin/sh
# makes a release of the committed tree:
#   ZENTHA_SIGN_PKCS12=<certificate and key, pkcs#12> \
#   ZENTHA_SIGN_PASSWORD_FILE=<file holding the certificate's password> \
#   [ZENTHA_SIGN_TIMESTAMP_URL=<rfc 3161 time-stamp server>] \
#   tools/release.sh [OUT]                       OUT defaults to dist
# builds the clang build as its preset builds it, in a fresh clone of HEAD, signs it with
# tools/sign.sh, and writes into OUT the package (the signed zenthaHost.exe, its third-party
# notices and its sbom), the update kit for installer authors (zentha-update-kit-<version>.zip:
# its signed dlls and session tool with their pdbs, its notices and sbom, and the files that
# tools/release/kit-files names), the symbols of both in a symbol store's layout, the two
# sboms, and SHA256SUMS.
# releases are made on debian 13 or later, which ship the cyclonedx library the sbom is made
# with; the sbom names the vendor and its contact from res/version.h.in.  the release is put
# together beside OUT and moved there whole: on any failure an earlier release in OUT stays
# as it was, and nothing half made is left anywhere
set -eu

fail() {
    echo "release.sh: $*" >&2
    exit 1
}
usage() {
    echo "usage: $0 [OUT]   (the signing variables: see tools/sign.sh)" >&2
    exit 2
}

out=
for argument; do
    case $argument in
        -h|--help) usage ;;
        -*) echo "release.sh: unknown option $argument" >&2; usage ;;
        *) [ -z "$out" ] || { echo "release.sh: one OUT only" >&2; usage; }
           out=$argument ;;
    esac
done
# OUT as the caller named it, from where they are
out=${out:-$(cd "$(dirname "$0")/.." && pwd)/dist}
out_parent=$(dirname "$out")
[ -d "$out_parent" ] || fail "the folder $out_parent, where OUT goes, does not exist"
out="$(cd "$out_parent" && pwd)/$(basename "$out")"
out_parent=$(dirname "$out")
cd "$(dirname "$0")/.."
top=$PWD

# what can be known before anything is built: the system, the signing, the tree, OUT
. /etc/os-release
case ${VERSION_ID:-} in
    ''|1[3-9]|[2-9][0-9]) ;;
    *) fail "releases are made on debian 13 or later, whose python3-cyclonedx-lib the sbom is made with; this is ${PRETTY_NAME:-debian $VERSION_ID}, which has none: nothing was made" ;;
esac
missing=
[ -n "${ZENTHA_SIGN_PKCS12:-}" ] || missing="ZENTHA_SIGN_PKCS12 (the pkcs#12 file of the code-signing certificate)"
[ -n "${ZENTHA_SIGN_PASSWORD_FILE:-}" ] ||
    missing="${missing:+$missing and }ZENTHA_SIGN_PASSWORD_FILE (the file that holds its password)"
[ -z "$missing" ] || fail "a release is signed: set $missing; nothing was made"
llvm=$(tools/require-packages.sh --llvm-version)
# debian's own python, which has the cyclonedx library and pefile, whatever else is on the PATH
python=/usr/bin/python3
tools/require-packages.sh "clang-$llvm" "lld-$llvm" "llvm-$llvm" osslsigncode openssl python3-cyclonedx-lib \
    python3-debian python3-license-expression
git rev-parse --git-dir >/dev/null 2>&1 || fail "$top is no git checkout: a release is made from a commit"
# the sbom names its creator and supplier with the vendor's contact
"$python" tools/release/bill --check-vendor || fail "the vendor's contact is missing; nothing was made"
if [ -n "$(git status --porcelain)" ]; then
    git status --short >&2
    fail "the tree has changes that no commit holds: a release is made from a commit; commit or stash them"
fi
if [ -e "$out" ] && [ -n "$(ls -A "$out" 2>/dev/null)" ] && [ ! -f "$out/SHA256SUMS" ]; then
    fail "$out holds files that are no release: name a new or empty folder, or one that holds a release"
fi
commit=$(git rev-parse HEAD)
epoch=$(git log -1 --format=%ct "$commit")
version=$(sed -n 's/^project(zenthaHost VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
# the update kit's files of the tree, which the commit must hold
while read -r name source; do
    case $name in ''|'#'*) continue ;; esac
    [ -n "$source" ] || fail "tools/release/kit-files: $name has no path in the tree"
    git cat-file -e "$commit:$source" 2>/dev/null ||
        fail "tools/release/kit-files names $source, which the commit does not hold; nothing was made"
done <tools/release/kit-files

# a certificate that cannot sign is found before the build, not after it
for file in "$ZENTHA_SIGN_PKCS12" "$ZENTHA_SIGN_PASSWORD_FILE"; do
    [ -f "$file" ] && [ -r "$file" ] || fail "$file cannot be read; nothing was made"
done
openssl pkcs12 -in "$ZENTHA_SIGN_PKCS12" -passin "file:$ZENTHA_SIGN_PASSWORD_FILE" -noout 2>/dev/null ||
    fail "the certificate $ZENTHA_SIGN_PKCS12 cannot be opened with the password in $ZENTHA_SIGN_PASSWORD_FILE: it is damaged, no pkcs#12 file, or the password is wrong; nothing was made"

# the build, in a clone of the commit; the release, beside OUT
work=$(mktemp -d)
stage=$(mktemp -d "$out_parent/.$(basename "$out").release.XXXXXX")
# an earlier release that made way for a new one that did not reach OUT goes back there
clean_up() {
    if [ -e "$stage/earlier" ] && [ ! -e "$out" ]; then
        mv "$stage/earlier" "$out"
    fi
    rm -rf "$work" "$stage"
}
trap clean_up EXIT
trap 'exit 130' INT TERM
echo "== release $version of $(git rev-parse --short "$commit"), clang and lld $llvm"
git clone --quiet --no-checkout "$top" "$work/source"
git -C "$work/source" checkout --quiet --detach "$commit"
build_log="$work/build.log"
# the update kit's binaries: the build's targets, and each binary's path in the build's bin
# folder, which is its path in the kit (tools/release/bill knows each)
kit_targets="zentha_update_session_dll zentha_update_session_x86 zentha-update-session"
kit_binaries="zentha_update_session.dll x86/zentha_update_session.dll zentha-update-session.exe"
if ! (cd "$work/source" &&
      cmake --preset windows-x64-clang -DZENTHA_LLVM_SUFFIX="-$llvm" &&
      cmake --build --preset windows-x64-clang --target zenthaHost $kit_targets) >"$build_log" 2>&1; then
    tail -n 40 "$build_log" >&2
    fail "the build failed; nothing was made"
fi
bin="$work/source/build-clang/bin"
echo "built: $(wc -c <"$bin/zenthaHost.exe") bytes"

mkdir "$stage/release"
sh tools/sign.sh "$bin/zenthaHost.exe" "$work/zenthaHost.exe" || fail "signing failed; nothing was made"
"$python" tools/release/bill --link-log "$work/source/build-clang/zenthaHost-link.log" \
    --exe "$work/zenthaHost.exe" --version "$version" --epoch "$epoch" --llvm-suffix "-$llvm" \
    --sbom "$work/zenthaHost-$version.cdx.json" --notices "$work/THIRD-PARTY-NOTICES.txt" ||
    fail "the sbom and the notices could not be made; nothing was made"

# the kit's binaries, signed as the host is, each with the log of its link (which names
# what it took for the bill) and its pdb where the build writes one
kit="zentha-update-kit-$version.zip"
mkdir "$work/kit" "$work/kit/x86"
set --
for binary in $kit_binaries; do
    sh tools/sign.sh "$bin/$binary" "$work/kit/$binary" || fail "signing $binary failed; nothing was made"
    set -- "$@" --binary "$binary" "$work/kit/$binary" "$work/source/build-clang/$binary-link.log"
done
"$python" tools/release/bill --kit "$kit" "$@" --version "$version" --epoch "$epoch" --llvm-suffix "-$llvm" \
    --sbom "$work/kit/zentha-update-kit-$version.cdx.json" --notices "$work/kit/THIRD-PARTY-NOTICES.txt" ||
    fail "the kit's sbom and notices could not be made; nothing was made"
set --
for binary in $kit_binaries; do
    set -- "$@" --kit-binary "$binary" "$work/kit/$binary" "$bin/${binary%.*}.pdb"
done
# the kit's files of the tree, as tools/release/kit-files names them, from the commit
while read -r name source; do
    case $name in ''|'#'*) continue ;; esac
    [ -f "$work/source/$source" ] ||
        fail "tools/release/kit-files names $source, which the commit does not hold; nothing was made"
    set -- "$@" --kit-file "$name" "$work/source/$source"
done <"$work/source/tools/release/kit-files"
"$python" tools/release/pack.py "$stage/release" "$version" "$epoch" "$work/zenthaHost.exe" \
    "$bin/zenthaHost.pdb" "$work/THIRD-PARTY-NOTICES.txt" "$work/zenthaHost-$version.cdx.json" \
    --kit-notices "$work/kit/THIRD-PARTY-NOTICES.txt" --kit-sbom "$work/kit/zentha-update-kit-$version.cdx.json" \
    "$@" || fail "the release could not be put together; nothing was made"
(cd "$stage/release" && sha256sum --quiet -c SHA256SUMS) || fail "the release does not match its SHA256SUMS"

# an earlier release makes way only now, and only for the whole new one
if [ -e "$out" ]; then
    mv "$out" "$stage/earlier"
fi
mv "$stage/release" "$out"
echo "released into $out:"
(cd "$out" && ls -l)
