#!/bin/sh
# a release made as the product team makes it, with tools/release.sh and a throw-away ca,
# from a commit of the tree under test; then each way it must refuse:
#   release_test.sh <the clang build's bin folder> <work folder>
# the released executable, its signature removed, must be the very file the clang build's
# tests ran on, <bin folder>/zenthaHost.exe, and so must each binary of the update kit: a
# release of a commit is the same bytes from any clone, apart from its signatures' time.
# exits 77 where no release can be made
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
bin=$(cd "$1" && pwd)
work=$2
python=/usr/bin/python3
version=$(sed -n 's/^project(zenthaHost VERSION \([0-9.]*\) .*/\1/p' "$top/CMakeLists.txt")

if ! "$python" -c "import cyclonedx.validation.json, jsonschema" 2>/dev/null; then
    echo "skipped: releases are made on debian 13 or later; this system has no python3-cyclonedx-lib (or no python3-jsonschema to check its sbom with)"
    exit 77
fi

. "$here/support/check.sh"

rm -rf "$work"
mkdir -p "$work/tmp"
cd "$work"
. "$here/support/throwaway_ca.sh"
export ZENTHA_SIGN_PKCS12="$work/ca/signer.p12"
export ZENTHA_SIGN_PASSWORD_FILE="$work/ca/password"
unset ZENTHA_SIGN_TIMESTAMP_URL
# the release's build folder goes here, where the test sees whether it is left behind
export TMPDIR="$work/tmp"

# the tree under test, uncommitted changes and new files included, as a commit of its own:
# a release is made from a commit
"$python" - "$top" tree <<'EOF'
import shutil, subprocess, sys
from pathlib import Path
top, tree = Path(sys.argv[1]), Path(sys.argv[2])
files = subprocess.run(["git", "-C", str(top), "ls-files", "-z", "-co", "--exclude-standard"],
                       capture_output=True, check=True).stdout.decode().split("\0")
for name in filter(None, files):
    if (top / name).is_file():
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(top / name, tree / name)
EOF
commit_time="2026-12-01T10:20:30Z"
commit() {
    git -C tree add -A
    GIT_COMMITTER_DATE=$commit_time GIT_AUTHOR_DATE=$commit_time git -C tree -c user.name=test \
        -c user.email=test@localhost commit --quiet -m "$1"
}
git -C tree init --quiet
commit "the tree under test"

release() {
    tree/tools/release.sh "$@"
}

# --- a release ----------------------------------------------------------------------
mkdir releases
if ! release releases/out >release.out 2>&1; then
    cat release.out
    echo "FAILED: tools/release.sh made no release"
    exit 1
fi
echo "ok: tools/release.sh made a release"
out=releases/out
package="zenthaHost-$version-win-x64.zip"
symbols="zenthaHost-$version-symbols.zip"
bom="zenthaHost-$version.cdx.json"
kit="zentha-update-kit-$version.zip"
kit_bom="zentha-update-kit-$version.cdx.json"
check "it writes the package, the kit, the symbols, the two sboms and SHA256SUMS, and nothing else" \
    test "$(ls -A "$out" | sort)" = "$(printf '%s\n' SHA256SUMS "$bom" "$symbols" "$package" "$kit" "$kit_bom" | sort)"
check "SHA256SUMS names the kit and its sbom" \
    sh -c "grep -q '  $kit\$' '$out/SHA256SUMS' && grep -q '  $kit_bom\$' '$out/SHA256SUMS'"
check "SHA256SUMS checks" sh -c "cd '$out' && sha256sum --quiet -c SHA256SUMS"
check "nothing of its making is left behind" test -z "$(ls -A tmp)" -a "$(ls -A releases)" = out

mkdir unpacked
"$python" - "$out" "$package" "$symbols" "$kit" unpacked <<'EOF'
import sys, zipfile
from pathlib import Path
out, package, symbols, kit, unpacked = Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], Path(sys.argv[5])
for name, into in ((package, "package"), (symbols, "symbols"), (kit, "kit")):
    with zipfile.ZipFile(out / name) as archive:
        archive.extractall(unpacked / into)
        (unpacked / (into + ".list")).write_text("".join(n + "\n" for n in archive.namelist()))
EOF
check "the package holds the signed executable, the notices and the sbom" test \
    "$(tr '\n' ' ' <unpacked/package.list)" = "zenthaHost.exe THIRD-PARTY-NOTICES.txt $bom "
check "the sbom in the package is the one beside it" cmp -s "unpacked/package/$bom" "$out/$bom"
exe=unpacked/package/zenthaHost.exe
osslsigncode verify -CAfile ca/ca.pem -in "$exe" >verify.out 2>&1 || true
check "the packaged executable's signature verifies against the ca" \
    grep -q "^Signature verification: ok" verify.out
osslsigncode remove-signature -in "$exe" -out unsigned-again.exe >/dev/null 2>&1 || true
check "the packaged executable, unsigned again, is the build the tests ran on" \
    cmp unsigned-again.exe "$bin/zenthaHost.exe"
check "the sbom validates, names the link's packages, and the notices name its components" \
    "$python" "$here/check_release_bill.py" "$out/$bom" unpacked/package/THIRD-PARTY-NOTICES.txt \
    "$bin/../zenthaHost-link.log" "$exe"
check "the sbom is dated at its commit" "$python" -c '
import datetime, json, sys
stamp = json.load(open(sys.argv[1]))["metadata"]["timestamp"]
when = datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00"))
sys.exit(when != datetime.datetime(2026, 12, 1, 10, 20, 30, tzinfo=datetime.timezone.utc))' "$out/$bom"
pdbutil=$(ls /usr/bin/llvm-pdbutil-* 2>/dev/null | sort -V | tail -n 1)
check "the symbol store files the executable and the pdb under the keys their headers give" \
    "$python" - unpacked "$bin/zenthaHost.pdb" "$pdbutil" <<'EOF'
import re, subprocess, sys
from pathlib import Path
import pefile
unpacked, built_pdb, pdbutil = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
signed = (unpacked / "package" / "zenthaHost.exe").read_bytes()
pe = pefile.PE(data=signed)
header = pe.FILE_HEADER.TimeDateStamp
exe_key = "%08X%x" % (header, pe.OPTIONAL_HEADER.SizeOfImage)
cv = next(d.entry for d in pe.DIRECTORY_ENTRY_DEBUG if d.struct.Type == 2)
guid = "%08X-%04X-%04X-%02X%02X-%s" % (cv.Signature_Data1, cv.Signature_Data2, cv.Signature_Data3,
                                       cv.Signature_Data4, cv.Signature_Data5,
                                       cv.Signature_Data6.hex().upper())
pdb_key = guid.replace("-", "") + "%x" % cv.Age
expected = [f"zenthaHost.exe/{exe_key}/zenthaHost.exe", f"zenthaHost.pdb/{pdb_key}/zenthaHost.pdb"]
# the kit's binaries and pdbs follow the host's, checked with the kit below
listed = (unpacked / "symbols.list").read_text().split()[:2]
problems = []
if header == 0:
    problems.append("the executable's time stamp is zero")
if listed != expected:
    problems.append(f"the symbols zip holds {listed}, not {expected}")
else:
    if (unpacked / "symbols" / expected[0]).read_bytes() != signed:
        problems.append("the executable in the symbol store is not the packaged one")
    pdb = unpacked / "symbols" / expected[1]
    if pdb.read_bytes() != built_pdb.read_bytes():
        problems.append("the pdb in the symbol store is not the build's")
    summary = subprocess.run([pdbutil, "dump", "-summary", str(pdb)], capture_output=True,
                             text=True, check=True).stdout
    if "GUID: {%s}" % guid not in summary or not re.search(r"\n\s*Age: %d\n" % cv.Age, summary):
        problems.append(f"the pdb's own guid and age are not {guid} {cv.Age}: {summary}")
sys.exit("\n".join(problems) or None)
EOF

# --- the update kit -----------------------------------------------------------------
# its binaries, as released: signed, and unsigned again the build the tests ran on; its
# pdbs the build's, where the binary names one; the files of the tree that
# tools/release/kit-files names, byte for byte; its sbom and notices checked as the host's
kit_binaries="zentha_update_session.dll x86/zentha_update_session.dll zentha-update-session.exe"
kit_expected=
for binary in $kit_binaries; do
    kit_expected="$kit_expected$binary "
    [ ! -f "$bin/${binary%.*}.pdb" ] || kit_expected="$kit_expected${binary%.*}.pdb "
done
kit_expected="$kit_expected$(grep -v -e '^#' -e '^$' tree/tools/release/kit-files | awk '{printf "%s ", $1}')"
kit_expected="${kit_expected}SYMBOLS.txt THIRD-PARTY-NOTICES.txt $kit_bom "
check "the kit holds its binaries with their pdbs, the files kit-files names, its symbols list, notices and sbom" \
    test "$(tr '\n' ' ' <unpacked/kit.list)" = "$kit_expected"
check "the kit's sbom is the one beside it" cmp -s "unpacked/kit/$kit_bom" "$out/$kit_bom"
for binary in $kit_binaries; do
    osslsigncode verify -CAfile ca/ca.pem -in "unpacked/kit/$binary" >verify.out 2>&1 || true
    check "the kit's $binary is signed, and its signature verifies against the ca" \
        grep -q "^Signature verification: ok" verify.out
    rm -f unsigned-again.bin
    osslsigncode remove-signature -in "unpacked/kit/$binary" -out unsigned-again.bin >/dev/null 2>&1 || true
    check "the kit's $binary, unsigned again, is the build the tests ran on" cmp unsigned-again.bin "$bin/$binary"
done
check "the 64-bit dll's and the session tool's pdbs are the build's" sh -c "
    cmp unpacked/kit/zentha_update_session.pdb '$bin/zentha_update_session.pdb' &&
    cmp unpacked/kit/zentha-update-session.pdb '$bin/zentha-update-session.pdb'"
# the 32-bit dll has a pdb once its linker writes one: then it is packed, else said to be none
if [ -f "$bin/x86/zentha_update_session.pdb" ]; then
    check "the 32-bit dll's pdb is the build's" cmp unpacked/kit/x86/zentha_update_session.pdb \
        "$bin/x86/zentha_update_session.pdb"
else
    check "SYMBOLS.txt says that the 32-bit dll, whose linker writes no pdb, has none" \
        grep -q "^  x86/zentha_update_session.dll  *no pdb: " unpacked/kit/SYMBOLS.txt
fi
check "the kit's files are the tree's, byte for byte" sh -c '
    grep -v -e "^#" -e "^\$" tree/tools/release/kit-files | while read -r name source; do
        cmp "unpacked/kit/$name" "tree/$source" || exit 1
    done'
check "the kit's sbom validates, and each binary in it and its notices depends on what its link took" \
    "$python" "$here/check_release_bill.py" --kit "$out/$kit_bom" unpacked/kit/THIRD-PARTY-NOTICES.txt "$exe" \
    zentha_update_session.dll "$bin/../zentha_update_session.dll-link.log" unpacked/kit/zentha_update_session.dll \
    x86/zentha_update_session.dll "$bin/../x86/zentha_update_session.dll-link.log" \
    unpacked/kit/x86/zentha_update_session.dll \
    zentha-update-session.exe "$bin/../zentha-update-session.exe-link.log" unpacked/kit/zentha-update-session.exe
check "the symbol store files each kit binary, and each pdb it names, under the keys their headers give" \
    "$python" - unpacked "$pdbutil" $kit_binaries <<'EOF'
import re, subprocess, sys
from pathlib import Path, PurePosixPath
import pefile
unpacked, pdbutil, binaries = Path(sys.argv[1]), sys.argv[2], sys.argv[3:]
listed = (unpacked / "symbols.list").read_text().split()[2:]
expected, problems = [], []
for name in binaries:
    signed = (unpacked / "kit" / name).read_bytes()
    pe = pefile.PE(data=signed)
    file = PurePosixPath(name).name
    key = "%s/%08X%x/%s" % (file, pe.FILE_HEADER.TimeDateStamp, pe.OPTIONAL_HEADER.SizeOfImage, file)
    expected.append(key)
    if key in listed and (unpacked / "symbols" / key).read_bytes() != signed:
        problems.append(f"the symbol store's {key} is not the kit's {name}")
    cv = next((d.entry for d in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []) if d.struct.Type == 2), None)
    if cv is None:
        continue
    if pe.FILE_HEADER.TimeDateStamp == 0:
        problems.append(f"{name} names a pdb and has no time stamp")
    pdb = PurePosixPath(cv.PdbFileName.rstrip(b"\0").decode()).name
    guid = "%08X-%04X-%04X-%02X%02X-%s" % (cv.Signature_Data1, cv.Signature_Data2, cv.Signature_Data3,
                                           cv.Signature_Data4, cv.Signature_Data5,
                                           cv.Signature_Data6.hex().upper())
    key = "%s/%s%x/%s" % (pdb, guid.replace("-", ""), cv.Age, pdb)
    expected.append(key)
    if key in listed:
        summary = subprocess.run([pdbutil, "dump", "-summary", str(unpacked / "symbols" / key)],
                                 capture_output=True, text=True, check=True).stdout
        if "GUID: {%s}" % guid not in summary or not re.search(r"\n\s*Age: %d\n" % cv.Age, summary):
            problems.append(f"{pdb}'s own guid and age are not {guid} {cv.Age}")
if listed != expected:
    problems.append(f"the symbol store holds {listed} of the kit, not {expected}")
sys.exit("\n".join(problems) or None)
EOF

symbolizer=$(ls /usr/bin/llvm-symbolizer-* 2>/dev/null | sort -V | tail -n 1)
check "the kit's pdbs resolve each function the dlls export to itself, and the tool's code to its sources" \
    "$python" - unpacked/kit "$symbolizer" <<'EOF'
import json, subprocess, sys
from pathlib import Path
import pefile
kit, symbolizer = Path(sys.argv[1]), sys.argv[2]
problems = []
def symbolize(binary, addresses):
    # the outermost function at each address and its file:line, as the pdb beside it says
    out = subprocess.run([symbolizer, "--output-style=JSON", "--obj=" + str(binary.resolve())] +
                         ["0x%x" % a for a in addresses],
                         capture_output=True, text=True, check=True, cwd=binary.parent).stdout
    frames = [(entry.get("Symbol") or [{}])[-1] for entry in json.loads(out)]
    return [(f.get("FunctionName", "??"), "%s:%s" % (f.get("FileName") or "??", f.get("Line", 0))) for f in frames]
for name in ("zentha_update_session.dll", "x86/zentha_update_session.dll"):
    binary = kit / name
    if not binary.with_suffix(".pdb").exists():
        continue
    pe = pefile.PE(str(binary))
    exports = [(e.name.decode(), pe.OPTIONAL_HEADER.ImageBase + e.address) for e in pe.DIRECTORY_ENTRY_EXPORT.symbols]
    for (function, _), (found, where) in zip(exports, symbolize(binary, [a for _, a in exports])):
        if found != function or not where.startswith("/zenthaHost/updater/zentha_update_session.c:"):
            problems.append(f"{name}: {function} resolves to {found} at {where}")
# the tool exports nothing: its code, read every 32 bytes, lies in its own sources and the kit's
tool = kit / "zentha-update-session.exe"
pe = pefile.PE(str(tool))
text = next(section for section in pe.sections if section.Name.rstrip(b"\0") == b".text")
start = pe.OPTIONAL_HEADER.ImageBase + text.VirtualAddress
files = {where.rsplit(":", 1)[0] for _, where in symbolize(tool, range(start, start + text.Misc_VirtualSize, 32))}
for source in ("/zenthaHost/updater/session_tool/main.c", "/zenthaHost/updater/session_tool/pipe.c",
               "/zenthaHost/updater/zentha_update_session.c"):
    if source not in files:
        problems.append(f"the session tool's pdb places none of its code in {source}: {sorted(files)}")
sys.exit("\n".join(problems) or None)
EOF

# --- refusals -----------------------------------------------------------------------
# each fails with a non-zero exit and its message, leaves the earlier release in OUT as
# it was, and leaves nothing beside it nor in the temporary folder.  a row: what, the
# words the message must hold, then the environment and arguments of release.sh
state() {
    (cd releases && find . -type f -exec sha256sum {} + | sort; ls -A; ls -A ../tmp)
}
before=$(state)
refusal() {
    row=$1
    words=$2
    shift 2
    code=0
    env "$@" >refusal.out 2>&1 || code=$?
    [ $code -ne 0 ] || { cat refusal.out; echo "  $row: exit code 0"; return 1; }
    grep -qi -- "$words" refusal.out || { cat refusal.out; echo "  $row: no \"$words\""; return 1; }
    [ "$(state)" = "$before" ] || { state; echo "  $row: the earlier release or its folder changed"; return 1; }
    ! grep -qF "$password" refusal.out || { echo "  $row: printed the password"; return 1; }
}
check "without the signing variables it names them and makes nothing" refusal "unsigned" \
    "ZENTHA_SIGN_PKCS12.*ZENTHA_SIGN_PASSWORD_FILE" \
    -u ZENTHA_SIGN_PKCS12 -u ZENTHA_SIGN_PASSWORD_FILE tree/tools/release.sh releases/out
check "without a password file it names it" refusal "no password file" "ZENTHA_SIGN_PASSWORD_FILE" \
    -u ZENTHA_SIGN_PASSWORD_FILE tree/tools/release.sh releases/out
check "an unknown option is refused" refusal "unknown option" "unknown option --fast" \
    tree/tools/release.sh --fast releases/out
echo "a change" >>tree/README.md
check "a tree with changes no commit holds is refused" refusal "uncommitted change" \
    "no commit holds" tree/tools/release.sh releases/out
git -C tree checkout --quiet README.md
touch tree/new-file
check "a new file no commit holds is refused" refusal "untracked file" \
    "no commit holds" tree/tools/release.sh releases/out
rm tree/new-file
mkdir releases/not-a-release
echo "someone's file" >releases/not-a-release/notes.txt
before=$(state)
check "a folder that holds no release is not replaced" refusal "foreign folder" "no release" \
    tree/tools/release.sh releases/not-a-release
check "a damaged certificate fails" refusal "junk certificate" "certificate" \
    ZENTHA_SIGN_PKCS12="$work/ca/junk.p12" tree/tools/release.sh releases/out
check "a wrong password fails" refusal "wrong password" "certificate" \
    ZENTHA_SIGN_PASSWORD_FILE="$work/ca/wrong-password" tree/tools/release.sh releases/out
check "a time-stamp server that does not answer fails" refusal "dead time-stamp server" \
    "time stamp" ZENTHA_SIGN_TIMESTAMP_URL=http://127.0.0.1:9/ tree/tools/release.sh releases/out
sed -i 's/^#define ZENTHA_VENDOR_URL .*/#define ZENTHA_VENDOR_URL ""/' tree/res/version.h.in
commit "a commit without the vendor's web address"
check "a tree without the vendor's contact is refused, with where to put it" refusal "no vendor contact" \
    "ZENTHA_VENDOR_URL.*res/version.h.in" tree/tools/release.sh releases/out
git -C tree checkout --quiet HEAD~1 -- res/version.h.in
commit "the vendor's web address again"
echo "inno/zentha-host.iss  installers/inno/not-there.iss" >>tree/tools/release/kit-files
commit "a commit whose kit names a file it does not hold"
check "a kit file that the commit lacks fails the release, naming it" refusal "missing kit file" \
    "kit-files names installers/inno/not-there.iss" tree/tools/release.sh releases/out
git -C tree checkout --quiet HEAD~1 -- tools/release/kit-files
commit "the kit's files again"
echo "#error this commit does not build" >>tree/src/launcher/main.cpp
commit "a commit that does not build"
check "a commit that does not build fails" refusal "broken build" "build failed" \
    tree/tools/release.sh releases/out

[ $failures -eq 0 ] || { echo "$failures checks failed"; exit 1; }
