"""the update kit's declarations for other languages, which the updater guide quotes, name
every function of the kit's header, each with as many parameters and as cdecl, the kit's
convention: a function added to the kit, or a parameter, shows here until each language
has it.  inno setup and c# are not run on this machine, so their files are read as text.

    check_kit_declarations.py HEADER CSHARP_FILE INNO_SETUP_FILE...
"""
from __future__ import annotations

import re
import sys
from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class Declaration:
    name: str
    parameters: int
    cdecl: bool


def parameter_count(text: str) -> int:
    text = text.strip()
    return 0 if text in ("", "void") else len(re.split(r"[,;]", text))


def in_header(text: str) -> dict[str, Declaration]:
    found = re.findall(r"^DWORD (zentha_update_session_\w+)\(([^)]*)\);", text, re.MULTILINE)
    # every function of the header is the kit's own: cdecl, the c default
    return {name: Declaration(name, parameter_count(args), True) for name, args in found}


def in_csharp(text: str) -> dict[str, Declaration]:
    found = re.findall(r"\[DllImport\(([^]]*)\)\]\s*(?:\[[^]]*\]\s*)*public static extern uint (\w+)\(([^)]*)\);",
                       text)
    return {name: Declaration(name, parameter_count(args), "CallingConvention.Cdecl" in attribute)
            for attribute, name, args in found}


def in_inno_setup(text: str) -> dict[str, Declaration]:
    # declared once for setup and once for the uninstaller, each by the kit's entry name
    found = re.findall(r"^function \w+\(([^)]*)\): Cardinal;\s*external '(\w+)@\S+ (\w+)(?: \w+)*';",
                       text, re.MULTILINE)
    declarations: dict[str, Declaration] = {}
    for args, name, convention in found:
        declaration = Declaration(name, parameter_count(args), convention == "cdecl")
        if declarations.setdefault(name, declaration) != declaration:
            declarations[name] = Declaration(name, -1, False)
    return declarations


def compare(language: str, kit: dict[str, Declaration], declared: dict[str, Declaration]) -> list[str]:
    faults = []
    for name, declaration in kit.items():
        if name not in declared:
            faults.append(f"{language} does not declare {name}")
        elif declared[name] != declaration:
            faults.append(f"{language} declares {declared[name]}, the kit has {declaration}")
    faults += [f"{language} declares {name}, which the kit lacks" for name in declared if name not in kit]
    return faults


def main() -> None:
    header, csharp = (Path(argument).read_text(encoding="utf-8") for argument in sys.argv[1:3])
    kit = in_header(header)
    if not kit:
        sys.exit("no function read from the kit's header, so this shows nothing")
    faults = compare("c#", kit, in_csharp(csharp))
    for inno_setup in sys.argv[3:]:
        faults += compare(f"inno setup ({Path(inno_setup).name})", kit,
                          in_inno_setup(Path(inno_setup).read_text(encoding="utf-8")))
    if faults:
        sys.exit("\n".join(faults))
    print(f"{len(kit)} functions, declared alike in c# and inno setup")


if __name__ == "__main__":
    main()
