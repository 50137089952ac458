#!/bin/sh
# puts inno setup's compiler into a build's own folder, never anywhere global: the npm
# package innosetup (its bin/ holds ISCC.exe and the setup stubs) at the version and the
# checksum that installers/inno/package-lock.json pins, into DIR/node_modules/innosetup.
# debian's nodejs and npm come first when there is no npm at all (a machine that has an npm
# of another source keeps it: debian's npm package would conflict with it)
#   require-innosetup.sh DIR
set -eu
dir=$1
kit=$(cd "$(dirname "$0")/../installers/inno" && pwd)
version=$(sed -n 's/^ *"innosetup": *"\([^"]*\)".*/\1/p' "$kit/package.json")
installed="$dir/node_modules/innosetup"
if [ -f "$installed/bin/ISCC.exe" ] &&
    grep -q "\"version\": *\"$version\"" "$installed/package.json" 2>/dev/null; then
    exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
    "$(dirname "$0")/require-packages.sh" nodejs npm ca-certificates
elif [ ! -f /etc/ssl/certs/ca-certificates.crt ] && [ -z "${ZENTHA_NPM_CAFILE:-}" ]; then
    "$(dirname "$0")/require-packages.sh" ca-certificates
fi
mkdir -p "$dir"
cp "$kit/package.json" "$kit/package-lock.json" "$dir/"
# a fresh debian's npm refuses the registry's chain (SELF_SIGNED_CERT_IN_CHAIN) until it is
# given a certificate bundle: $ZENTHA_NPM_CAFILE (tools/debian-root.sh hands in the outer
# machine's), else the system's own.  its cache stays in the build too
cafile=${ZENTHA_NPM_CAFILE:-/etc/ssl/certs/ca-certificates.crt}
if [ -f "$cafile" ]; then
    cafile=--cafile=$cafile
else
    cafile=
fi
# shellcheck disable=SC2086
npm ci --prefix "$dir" --cache "$dir/npm-cache" --no-audit --no-fund --ignore-scripts \
    --loglevel=error $cafile
[ -f "$installed/bin/ISCC.exe" ] || {
    echo "require-innosetup.sh: npm left no $installed/bin/ISCC.exe" >&2
    exit 1
}
