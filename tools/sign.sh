#!/bin/sh
# signs a release of zenthaHost.exe with authenticode, sha-256, through osslsigncode:
#   ZENTHA_SIGN_PKCS12=<certificate and key, pkcs#12> \
#   ZENTHA_SIGN_PASSWORD_FILE=<file holding the certificate's password> \
#   [ZENTHA_SIGN_TIMESTAMP_URL=<rfc 3161 time-stamp server>] \
#   tools/sign.sh <unsigned exe> <signed exe>
# the password is read by osslsigncode from its file: it is never on a command line,
# where every user of the machine sees it, and never in what this prints.  the signed
# file is written beside its place and moved there only when it is whole and signed: on
# any failure nothing is at the output path, and the unsigned file is never touched
set -eu

fail() {
    echo "sign.sh: $*" >&2
    exit 1
}

[ $# -eq 2 ] || { echo "usage: $0 <unsigned exe> <signed exe>" >&2; exit 2; }
unsigned=$1
signed=$2

# a file left from an earlier signing is no signed file of this one
out_dir=$(dirname "$signed")
[ -d "$out_dir" ] || fail "the output folder $out_dir does not exist"
canonical() { printf '%s/%s\n' "$(cd "$(dirname "$1")" && pwd -P)" "$(basename "$1")"; }
if [ -e "$unsigned" ] && [ "$(canonical "$unsigned")" = "$(canonical "$signed")" ]; then
    fail "the signed file must not replace the unsigned one: name another output path"
fi
rm -f "$signed"

[ -f "$unsigned" ] || fail "the unsigned executable $unsigned does not exist or is not a file"
[ -r "$unsigned" ] || fail "the unsigned executable $unsigned cannot be read"
[ "$(head -c 2 "$unsigned")" = "MZ" ] || fail "$unsigned is not a windows executable"

[ -n "${ZENTHA_SIGN_PKCS12:-}" ] ||
    fail "ZENTHA_SIGN_PKCS12 is not set: it names the pkcs#12 file of the code-signing certificate"
[ -f "$ZENTHA_SIGN_PKCS12" ] && [ -r "$ZENTHA_SIGN_PKCS12" ] ||
    fail "the certificate $ZENTHA_SIGN_PKCS12 (ZENTHA_SIGN_PKCS12) does not exist or cannot be read"
[ -n "${ZENTHA_SIGN_PASSWORD_FILE:-}" ] ||
    fail "ZENTHA_SIGN_PASSWORD_FILE is not set: it names the file that holds the certificate's password"
[ -f "$ZENTHA_SIGN_PASSWORD_FILE" ] && [ -r "$ZENTHA_SIGN_PASSWORD_FILE" ] ||
    fail "the password file $ZENTHA_SIGN_PASSWORD_FILE (ZENTHA_SIGN_PASSWORD_FILE) does not exist or cannot be read"
command -v osslsigncode >/dev/null 2>&1 ||
    fail "osslsigncode is not installed (tools/require-packages.sh osslsigncode)"

# beside the output, so that the last step is a rename within one folder
partial=$(mktemp "$out_dir/.$(basename "$signed").signing.XXXXXX")
log=$(mktemp)
trap 'rm -f "$partial" "$log"' EXIT
trap 'exit 130' INT TERM
# osslsigncode will not write over a file
rm -f "$partial"

set -- -pkcs12 "$ZENTHA_SIGN_PKCS12" -readpass "$ZENTHA_SIGN_PASSWORD_FILE" -h sha256 \
    -n "zentha Palvero Host"
if [ -n "${ZENTHA_SIGN_TIMESTAMP_URL:-}" ]; then
    set -- "$@" -ts "$ZENTHA_SIGN_TIMESTAMP_URL"
fi
if ! osslsigncode sign "$@" -in "$unsigned" -out "$partial" >"$log" 2>&1; then
    # openssl's own words are kept for whoever has to look further
    if grep -qi "mac verify failure" "$log"; then
        problem="wrong password for the certificate $ZENTHA_SIGN_PKCS12 (from ZENTHA_SIGN_PASSWORD_FILE)"
    elif [ -n "${ZENTHA_SIGN_TIMESTAMP_URL:-}" ] && grep -qi -e "timestamp" -e "curl" "$log"; then
        problem="no time stamp from $ZENTHA_SIGN_TIMESTAMP_URL (ZENTHA_SIGN_TIMESTAMP_URL)"
    elif grep -qi -e "corrupt" -e "unsupported input file" "$log"; then
        problem="$unsigned is damaged: no windows executable that can be signed"
    elif grep -qi -e "pkcs12" -e "pkcs#12" -e "certificate" -e "private key" "$log"; then
        problem="the certificate $ZENTHA_SIGN_PKCS12 could not be used: not a pkcs#12 file with a key and its certificate"
    else
        problem="osslsigncode could not sign $unsigned"
    fi
    sed 's/^/  osslsigncode: /' "$log" >&2
    fail "$problem; nothing was written to $signed"
fi
[ -s "$partial" ] || fail "osslsigncode wrote no signed file; nothing was written to $signed"
mv -f "$partial" "$signed"
echo "signed: $signed"
