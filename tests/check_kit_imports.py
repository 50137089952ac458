"""the update kit's library asks for nothing but functions of kernel32 and advapi32: no c
runtime, no other dll, so that any updater can link it.  read off its objects' undefined
symbols with the toolchain's nm, against what the two import libraries define.

    check_kit_imports.py NM LIBRARY KERNEL32_IMPORT_LIBRARY ADVAPI32_IMPORT_LIBRARY
"""
import subprocess
import sys


def symbols(nm, path, *options):
    listing = subprocess.run([nm, *options, path], check=True, capture_output=True, text=True)
    return {line.split()[-1] for line in listing.stdout.splitlines()
            if line.strip() and not line.endswith(":")}


def main():
    nm, library, *import_libraries = sys.argv[1:]
    allowed = set()
    for import_library in import_libraries:
        allowed |= symbols(nm, import_library, "--defined-only")
    needed = symbols(nm, library, "--undefined-only")
    if not needed:
        sys.exit(f"{library}: no undefined symbols read, so this shows nothing")
    stray = sorted(name for name in needed if not name.startswith("__imp_") or name not in allowed)
    if stray:
        sys.exit(f"{library} needs what neither kernel32 nor advapi32 gives: {', '.join(stray)}")
    print(f"{len(needed)} imports, all of kernel32 and advapi32")


if __name__ == "__main__":
    main()
