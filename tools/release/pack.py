#!/usr/bin/python3
"""Puts a release together from its parts, in a folder that holds nothing else:
    pack.py <out> <version> <epoch> <signed exe> <pdb> <notices> <sbom>
            [--kit-binary NAME SIGNED PDB]... [--kit-file NAME SOURCE]...
            [--kit-notices NOTICES --kit-sbom SBOM]
writes into <out>:
    zenthaHost-<version>-win-x64.zip   the signed executable, the notices and the sbom
    zentha-update-kit-<version>.zip    with --kit-binary: the update kit for installer
                                       authors, its signed binaries (NAME, their path in
                                       it) with their pdbs, its files (--kit-file), its
                                       notices and sbom, and SYMBOLS.txt, which names each
                                       binary's pdb, or says that it has none
    zenthaHost-<version>-symbols.zip   a symbol store: each executable and dll under its
                                       time stamp and image size, each pdb under its guid
                                       and age
    zenthaHost-<version>.cdx.json      the sbom, the same bytes as in the package
    zentha-update-kit-<version>.cdx.json  the kit's sbom, the same bytes as in the kit
    SHA256SUMS                         of those, as sha256sum -c reads it
A kit binary's PDB is where the build writes it; a binary whose debug directory names a
pdb must have it there, and one that names none must have none.  Every entry of a zip
carries the time of the commit (<epoch>), not that of the run."""
import argparse
import hashlib
import shutil
import sys
import time
import zipfile
from pathlib import Path, PurePosixPath

import pefile

DEBUG_TYPE_CODEVIEW = 2


def read_pe(path):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]])
    return pe


def exe_key(pe):
    """the folder a symbol store files an executable under: its time stamp and image size"""
    return "%08X%x" % (pe.FILE_HEADER.TimeDateStamp, pe.OPTIONAL_HEADER.SizeOfImage)


def codeview(pe):
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        if entry.struct.Type == DEBUG_TYPE_CODEVIEW and entry.entry is not None:
            return entry.entry
    return None


def pdb_key(pe):
    """the folder a symbol store files a pdb under: the guid and age the executable names"""
    cv = codeview(pe)
    if cv is None:
        sys.exit("the executable names no pdb: no codeview entry in its debug directory")
    return "%08X%04X%04X%02X%02X%s%x" % (
        cv.Signature_Data1, cv.Signature_Data2, cv.Signature_Data3,
        cv.Signature_Data4, cv.Signature_Data5, cv.Signature_Data6.hex().upper(), cv.Age)


def pdb_named(pe):
    """the pdb's file name as the binary records it, or None"""
    cv = codeview(pe)
    if cv is None:
        return None
    return PurePosixPath(cv.PdbFileName.rstrip(b"\0").decode("utf-8").replace("\\", "/")).name


def write_zip(path, entries, epoch):
    """a zip of (name in the zip, file or bytes) pairs, in that order, each dated at the epoch"""
    names = [name for name, _ in entries]
    twice = sorted({name for name in names if names.count(name) > 1})
    if twice:
        sys.exit("%s would hold %s twice" % (Path(path).name, ", ".join(twice)))
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # a zip cannot say a time before 1980
    with zipfile.ZipFile(path, "x", zipfile.ZIP_DEFLATED) as archive:
        for name, source in entries:
            info = zipfile.ZipInfo(name, stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, source if isinstance(source, bytes) else Path(source).read_bytes())


def kit_symbols(binaries):
    """each kit binary with its pdb, as (name, signed, pdb or None, pe); the binary's debug
    directory says whether it has one"""
    found = []
    for name, signed, pdb in binaries:
        pe = read_pe(signed)
        named = pdb_named(pe)
        pdb = Path(pdb)
        if named is not None:
            if named != pdb.name:
                sys.exit(f"{name} names the pdb {named}, not {pdb.name}")
            if not pdb.is_file():
                sys.exit(f"{name} names the pdb {named}, which the build did not write ({pdb})")
            found.append((name, signed, pdb, pe))
        else:
            if pdb.exists():
                sys.exit(f"{name} names no pdb, but the build wrote {pdb}: it is not this binary's")
            found.append((name, signed, None, pe))
    return found


def symbols_text(version, binaries):
    lines = [f"The symbols of the update kit {version}: each binary and its pdb, for reading a crash",
             "dump of an installer that ran it. A symbol store of all of them, filed under the keys a",
             f"dump names them by, is the release's zenthaHost-{version}-symbols.zip.", ""]
    width = max(len(name) for name, _, _, _ in binaries)
    for name, _, pdb, pe in binaries:
        if pdb is None:
            what = "no pdb: the binary names none (its linker writes none), and it is stripped"
        else:
            what = "%s (%s)" % (str(PurePosixPath(name).parent / pdb.name), pdb_key(pe))
        lines.append(f"  {name.ljust(width)}  {what}")
    return ("\n".join(lines) + "\n").encode("utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("out", "version", "epoch", "exe", "pdb", "notices", "sbom"):
        parser.add_argument(name)
    parser.add_argument("--kit-binary", nargs=3, action="append", default=[], metavar=("NAME", "SIGNED", "PDB"))
    parser.add_argument("--kit-file", nargs=2, action="append", default=[], metavar=("NAME", "SOURCE"))
    parser.add_argument("--kit-notices")
    parser.add_argument("--kit-sbom")
    args = parser.parse_args()
    if args.kit_binary and not (args.kit_notices and args.kit_sbom):
        sys.exit("the kit needs its notices and its sbom (--kit-notices, --kit-sbom)")
    out = Path(args.out)
    epoch = int(args.epoch)
    version = args.version
    pe = read_pe(args.exe)
    package = f"zenthaHost-{version}-win-x64.zip"
    symbols = f"zenthaHost-{version}-symbols.zip"
    bom = f"zenthaHost-{version}.cdx.json"
    write_zip(out / package, [("zenthaHost.exe", args.exe), ("THIRD-PARTY-NOTICES.txt", args.notices),
                              (bom, args.sbom)], epoch)
    store = [(f"zenthaHost.exe/{exe_key(pe)}/zenthaHost.exe", args.exe),
             (f"zenthaHost.pdb/{pdb_key(pe)}/zenthaHost.pdb", args.pdb)]
    shutil.copyfile(args.sbom, out / bom)
    released = [package, symbols, bom]
    if args.kit_binary:
        kit = f"zentha-update-kit-{version}.zip"
        kit_bom = f"zentha-update-kit-{version}.cdx.json"
        binaries = kit_symbols(args.kit_binary)
        entries = []
        for name, signed, pdb, kit_pe in binaries:
            file = PurePosixPath(name).name
            entries.append((name, signed))
            store.append((f"{file}/{exe_key(kit_pe)}/{file}", signed))
            if pdb is not None:
                entries.append((str(PurePosixPath(name).parent / pdb.name), pdb))
                store.append((f"{pdb.name}/{pdb_key(kit_pe)}/{pdb.name}", pdb))
        for name, source in args.kit_file:
            if not Path(source).is_file():
                sys.exit(f"the kit's {name} is not in the commit ({source})")
            entries.append((name, source))
        entries += [("SYMBOLS.txt", symbols_text(version, binaries)),
                    ("THIRD-PARTY-NOTICES.txt", args.kit_notices), (kit_bom, args.kit_sbom)]
        write_zip(out / kit, entries, epoch)
        shutil.copyfile(args.kit_sbom, out / kit_bom)
        released += [kit, kit_bom]
    write_zip(out / symbols, store, epoch)
    sums = "".join("%s  %s\n" % (hashlib.sha256((out / name).read_bytes()).hexdigest(), name)
                   for name in released)
    (out / "SHA256SUMS").write_text(sums)


if __name__ == "__main__":
    main()
