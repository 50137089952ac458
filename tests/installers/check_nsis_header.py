"""installers/nsis/zentha-host.nsh at compile time: makensis takes it into installers of
both targets, and stops with an error that says what to change where it is used wrongly:
the wrong kind or bitness of installer, no kit dll, a makensis older than 3.12 without the
script's reason. The run value and the product's name are the including script's.

    check_nsis_header.py MAKENSIS HEADER_FOLDER WORK_DIR

Each case is a small installer script with an uninstaller, compiled as a product's is
(warnings are errors); makensis' own version is set in the script where a case is about it.
"""
import argparse
import pathlib
import shutil
import subprocess
import sys
from dataclasses import dataclass

ACCEPT = '!define ZENTHA_HOST_ACCEPT_OLD_MAKENSIS "only for this check"\n'
DLL = '!define ZENTHA_UPDATE_SESSION_DLL "${__FILEDIR__}\\kit.dll"\n'
BODY = """!include "zentha-host.nsh"
OutFile "product-installer.exe"
RequestExecutionLevel admin
Section
  !insertmacro ZenthaHostBegin
  SetOutPath "$INSTDIR"
  !insertmacro ZenthaHostEnd
  !insertmacro ZenthaHostWriteRunValue
  WriteUninstaller "$INSTDIR\\uninstall.exe"
SectionEnd
Function .onInstFailed
  !insertmacro ZenthaHostEnd
FunctionEnd
Section "Uninstall"
  !insertmacro ZenthaHostBegin
  !insertmacro ZenthaHostEnd
  !insertmacro ZenthaHostDeleteRunValue
SectionEnd
"""


@dataclass(frozen=True)
class Case:
    """A script's lines before the header and its body, and what makensis must say:
    nothing (it compiles), or an error holding each of the words."""

    sentence: str
    prelude: str
    error_words: tuple[str, ...] = ()
    after_include: str = ""


def target(name: str, unicode: bool = True) -> str:
    return f"Unicode {'true' if unicode else 'false'}\nTarget {name}\n"


def version(text: str) -> str:
    return f'!define /redef NSIS_VERSION "{text}"\n'


CASES = [
    Case("an amd64-unicode installer", target("amd64-unicode") + ACCEPT + DLL),
    Case("an x86-unicode installer, makensis' default target", target("x86-unicode") + ACCEPT + DLL),
    Case("an x86-ansi installer is refused: it must be unicode",
         target("x86-ansi", unicode=False) + ACCEPT + DLL, ("Unicode true", "x86-unicode")),
    Case("an installer without the kit's dll is refused",
         target("amd64-unicode") + ACCEPT, ("ZENTHA_UPDATE_SESSION_DLL", "x86")),
    Case("makensis 3.08 is refused", version("v3.08-3+deb12u1") + target("x86-unicode") + DLL,
         ("3.12", "CVE-2026-42171", "ZENTHA_HOST_ACCEPT_OLD_MAKENSIS")),
    Case("makensis 3.11 is refused", version("v3.11") + target("amd64-unicode") + DLL,
         ("3.12", "ZENTHA_HOST_ACCEPT_OLD_MAKENSIS")),
    Case("makensis 2.46 is refused, reason or not",
         version("v2.46") + target("x86-unicode") + ACCEPT + DLL, ("3.12",)),
    Case("a makensis whose version does not read as one is refused",
         version("nightly") + target("amd64-unicode") + ACCEPT + DLL, ("3.12",)),
    Case("makensis 3.11 with an empty reason is refused",
         version("v3.11") + target("amd64-unicode") + DLL
         + '!define ZENTHA_HOST_ACCEPT_OLD_MAKENSIS ""\n', ("must say why",)),
    Case("makensis 3.11 with the script's reason", version("v3.11") + target("amd64-unicode")
         + ACCEPT + DLL),
    Case("makensis 3.12 needs no reason", version("v3.12") + target("x86-unicode") + DLL),
    Case("makensis 3.12.1 needs no reason", version("v3.12.1") + target("amd64-unicode") + DLL),
    Case("makensis 4.0 needs no reason", version("v4.0") + target("amd64-unicode") + DLL),
    Case("the run value and the product's name are the script's",
         target("x86-unicode") + ACCEPT + DLL + '!define ZENTHA_HOST_RUN_VALUE "Another product"\n'
         + '!define ZENTHA_HOST_PRODUCT "Another product 4.2"\n',
         after_include='!if "${ZENTHA_HOST_RUN_VALUE}|${ZENTHA_HOST_PRODUCT}" != '
                       '"Another product|Another product 4.2"\n  !error "not the script\'s"\n!endif\n'),
    Case("without them, the host's own", target("amd64-unicode") + ACCEPT + DLL,
         after_include='!if "${ZENTHA_HOST_RUN_VALUE}" != "zentha Palvero Host"\n'
                       '  !error "not the default"\n!endif\n'),
]


def compile_case(makensis: str, headers: pathlib.Path, folder: pathlib.Path, case: Case) -> str | None:
    """None when makensis did what the case says, else what went wrong."""
    folder.mkdir(parents=True)
    (folder / "kit.dll").write_bytes(b"MZ not loaded at compile time")
    body = BODY.replace('!include "zentha-host.nsh"\n', '!include "zentha-host.nsh"\n' + case.after_include)
    (folder / "setup.nsi").write_text(case.prelude + body, encoding="utf-8")
    done = subprocess.run([makensis, "-V2", "-WX", f"-X!addincludedir \"{headers}\"", "setup.nsi"],
                          cwd=folder, capture_output=True, text=True, timeout=120, check=False)
    said = done.stdout + done.stderr
    if not case.error_words:
        return None if done.returncode == 0 and (folder / "product-installer.exe").exists() else f"did not compile: {said}"
    if done.returncode == 0:
        return "compiled"
    missing = [word for word in case.error_words if word not in said]
    return f"its error does not say {missing}: {said}" if missing else None


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("makensis")
    parser.add_argument("headers", type=pathlib.Path)
    parser.add_argument("work", type=pathlib.Path)
    arguments = parser.parse_args()
    shutil.rmtree(arguments.work, ignore_errors=True)
    failed = []
    for number, case in enumerate(CASES):
        fault = compile_case(arguments.makensis, arguments.headers.resolve(),
                             arguments.work / f"case {number}", case)
        print(f"{'ok ' if fault is None else 'FAILED'}  {case.sentence}", flush=True)
        if fault is not None:
            failed.append(f"{case.sentence}: {fault}")
    if failed:
        sys.exit("\n".join(failed))
    shutil.rmtree(arguments.work, ignore_errors=True)


if __name__ == "__main__":
    main()
