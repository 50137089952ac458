"""Compiles the sample product's Inno Setup script with installers/inno/zentha-host.iss, as
it is and changed the ways a product's script could get it wrong, with Inno Setup's own
compiler under Wine: each wrong one must stop the compiler with the include's message that
says what to change; the sample as it is must compile.

    inno_include_test.py SOURCE_DIR BUILD_DIR STATE_DIR

BUILD_DIR holds innosetup/ (the compiler), installers/sample-1/ and bin/x86/. STATE_DIR gets
a copy of the two scripts in a folder with spaces, a Wine prefix of its own and the
compiler's output, and goes again once every case has passed.
"""
import argparse
import pathlib
import shutil
import subprocess
import sys
from dataclasses import dataclass


@dataclass(frozen=True)
class Case:
    """A change to the sample's script, and what the compiler must say about it."""

    sentence: str
    old: str
    new: str
    says: str
    defines: tuple[str, ...] = ()


CASES = (
    Case("a 32-bit installer of the 64-bit host", "ArchitecturesInstallIn64BitMode=x64compatible\n", "",
         "set ArchitecturesInstallIn64BitMode=x64compatible"),
    Case("an installer that also runs on 32-bit windows", "ArchitecturesAllowed=x64compatible\n", "",
         "set ArchitecturesAllowed=x64compatible"),
    Case("an installation for one user", "PrivilegesRequired=admin", "PrivilegesRequired=lowest",
         "set PrivilegesRequired=admin"),
    Case("an installation that the user may make for one user", "PrivilegesRequired=admin",
         "PrivilegesRequired=admin\nPrivilegesRequiredOverridesAllowed=dialog",
         "leave PrivilegesRequiredOverridesAllowed out"),
    Case("inno setup's own restart manager use turned on", "SetupLogging=yes",
         "SetupLogging=yes\nCloseApplications=yes", "leave CloseApplications out"),
    Case("no dll named", "", "", "define ZenthaUpdateSessionDll", ("ZenthaUpdateSessionDll=",)),
    Case("a dll that is not there", "", "", "ZenthaUpdateSessionDll names no file",
         ("ZenthaUpdateSessionDll=Z:\\no such folder\\zentha_update_session.dll",)),
)


def windows_path(path: pathlib.Path) -> str:
    """Wine's drive Z: is the root of the file system."""
    return "Z:" + str(path.resolve()).replace("/", "\\")


def compile_script(source: pathlib.Path, build: pathlib.Path, state: pathlib.Path,
                   script: pathlib.Path, defines: tuple[str, ...], name: str) -> tuple[int, str]:
    dll = "ZenthaUpdateSessionDll=" + windows_path(build / "bin" / "x86" / "zentha_update_session.dll")
    given = {define.split("=", 1)[0]: define for define in (dll, *defines)}
    arguments = ["/Q", "/DVersion=1.0.0", "/DPayload=" + windows_path(build / "installers" / "sample-1"),
                 *(f"/D{define}" for define in given.values() if not define.endswith("=")),
                 "/O" + windows_path(state / "out"), "/F" + name, windows_path(script)]
    out = state / f"{name}.out"
    with open(out, "wb") as output:
        code = subprocess.run(["sh", str(source / "installers" / "inno" / "iscc-wine.sh"),
                               str(state / "prefix"),
                               str(build / "innosetup" / "node_modules" / "innosetup" / "bin" / "ISCC.exe"),
                               *arguments],
                              stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                              timeout=120, check=False).returncode
    return code, out.read_text(errors="replace")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", type=pathlib.Path)
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("state", type=pathlib.Path)
    arguments = parser.parse_args()
    source, build, state = (path.resolve() for path in (arguments.source, arguments.build, arguments.state))
    shutil.rmtree(state, ignore_errors=True)
    tree = state / "a product's scripts"
    (tree / "inno").mkdir(parents=True)
    (tree / "sample").mkdir()
    shutil.copy(source / "installers" / "inno" / "zentha-host.iss", tree / "inno")
    sample = (source / "installers" / "sample" / "zentha-host-sample.iss").read_text(encoding="utf-8")
    faults = []
    for number, case in enumerate(CASES):
        expect_changed = case.old != ""
        if expect_changed and case.old not in sample:
            faults.append(f"{case.sentence}: the sample has no {case.old!r} to change")
            continue
        script = tree / "sample" / f"case-{number}.iss"
        script.write_text(sample.replace(case.old, case.new, 1) if expect_changed else sample,
                          encoding="utf-8")
        code, said = compile_script(source, build, state, script, case.defines, f"case-{number}")
        if code == 0 or case.says not in said:
            faults.append(f"{case.sentence}: the compiler ended with {code}, saying {said.strip()!r}")
        else:
            print(f"ok  {case.sentence}: {case.says}", flush=True)
    script = tree / "sample" / "as-it-is.iss"
    script.write_text(sample, encoding="utf-8")
    code, said = compile_script(source, build, state, script, (), "as-it-is")
    if code != 0 or not (state / "out" / "as-it-is.exe").is_file():
        faults.append(f"the sample as it is did not compile ({code}): {said.strip()!r}")
    else:
        print("ok  the sample as it is compiles", flush=True)
    subprocess.run(["wineserver", "-k"], env={"WINEPREFIX": str(state / "prefix"), "PATH": "/usr/bin:/bin"},
                   check=False, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if faults:
        sys.exit("FAILED\n" + "\n".join(faults) + f"\n(the compiler's output is in {state})")
    shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    main()
