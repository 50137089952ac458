#!/usr/bin/python3
"""The update kit's dlls, read with pefile: each of the machine it is built for, exporting by
their own undecorated names exactly the functions that the kit's header declares, and
importing from kernel32 and advapi32 alone.

    check_kit_dlls.py <zentha_update_session.h> <dll> <x64|x86> [<dll> <x64|x86> ...]
"""
import re
import sys
from dataclasses import dataclass
from pathlib import Path

import pefile  # type: ignore

MACHINES = {
    "x64": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"],
    "x86": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
}
ALLOWED_IMPORTS = {"KERNEL32.DLL", "ADVAPI32.DLL"}
# a function of the kit, as its header declares it: DWORD name(
DECLARATION = re.compile(r"^DWORD\s+(zentha_update_session_\w+)\s*\(", re.MULTILINE)


@dataclass(frozen=True)
class Dll:
    """What a dll is built for, what it exports and from where it imports."""

    path: Path
    machine: int
    is_dll: bool
    exports: list[str]
    unnamed_exports: int
    imports: list[str]

    @classmethod
    def read(cls, path: Path) -> "Dll":
        image = pefile.PE(str(path), fast_load=True)
        image.parse_data_directories(directories=[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"],
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
        ])
        symbols = image.DIRECTORY_ENTRY_EXPORT.symbols if hasattr(image, "DIRECTORY_ENTRY_EXPORT") else []
        imports = image.DIRECTORY_ENTRY_IMPORT if hasattr(image, "DIRECTORY_ENTRY_IMPORT") else []
        return cls(
            path=path,
            machine=image.FILE_HEADER.Machine,
            is_dll=image.is_dll(),
            exports=sorted(symbol.name.decode() for symbol in symbols if symbol.name),
            unnamed_exports=sum(1 for symbol in symbols if not symbol.name),
            imports=sorted(entry.dll.decode() for entry in imports),
        )

    def faults(self, machine: str, declared: list[str]) -> list[str]:
        found = []
        if not self.is_dll:
            found.append("not a dll")
        if self.machine != MACHINES[machine]:
            found.append(f"machine {self.machine:#06x}, not {machine} ({MACHINES[machine]:#06x})")
        if self.exports != declared:
            missing = sorted(set(declared) - set(self.exports))
            stray = sorted(set(self.exports) - set(declared))
            found.append(f"exports {self.exports}: missing {missing}, not declared {stray}")
        if self.unnamed_exports:
            found.append(f"{self.unnamed_exports} exports by ordinal alone")
        stray_imports = [name for name in self.imports if name.upper() not in ALLOWED_IMPORTS]
        if stray_imports or not self.imports:
            found.append(f"imports from {self.imports}, not kernel32 and advapi32 alone")
        return found


def main() -> None:
    header, *pairs = sys.argv[1:]
    if not pairs or len(pairs) % 2 != 0 or any(machine not in MACHINES for machine in pairs[1::2]):
        sys.exit(__doc__)
    declared = sorted(DECLARATION.findall(Path(header).read_text()))
    if not declared:
        sys.exit(f"{header} declares no function of the kit, so this shows nothing")
    failed = False
    for path, machine in zip(pairs[0::2], pairs[1::2]):
        dll = Dll.read(Path(path))
        faults = dll.faults(machine, declared)
        for fault in faults:
            print(f"{path}: {fault}")
        if not faults:
            print(f"{path}: {machine}, exports {', '.join(dll.exports)}, imports {', '.join(dll.imports)}")
        failed = failed or bool(faults)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
