"""The release's bill: read the link, find the packages, read their licences, write the SBOM and the notices.

the release's bill of materials (CycloneDX 1.6 JSON) and third-party notices of
zenthaHost.exe, read off its link:
  python3 tools/release/bill --link-log LOG --exe SIGNED.exe --version 1.5.29.0
          --epoch SECONDS --sbom OUT.cdx.json --notices OUT.txt [--llvm-suffix -19]
  python3 tools/release/bill --kit PACKAGE.zip --binary FILE SIGNED LOG [--binary ...]
          --version ... --epoch ... --sbom ... --notices ... [--llvm-suffix -19]
  python3 tools/release/bill --check-vendor      whether the vendor's contact is there
LOG is what lld printed with -Wl,--verbose while linking zenthaHost.exe: every archive
member it loaded and every file it read.  whatever came from outside the build folder is
a component: its debian package is asked of dpkg, its licence is read off debian's
copyright file by the sources its members' debug information names, and what depends on
what is read off the members' symbols.  the vendor's name and contact come from
res/version.h.in.  the same inputs give the same bytes: the serial number and every
bom-ref are derived from them, and the time is the commit's (--epoch).  needs debian 13's
python3-cyclonedx-lib, python3-debian, python3-license-expression, and the llvm tools of
the link's llvm.  with --kit, the bill is of a package of several binaries (the update
kit): FILE is each binary's path in the package, LOG what its link printed (lld's --verbose,
or gnu ld's --trace given twice, which names each member it loaded)
"""
import argparse
import os
import sys
import tempfile
from dataclasses import replace

import link
import origins
import packages
from common import BillError, fail, file_hash
from component import Component
from notices import write_notices
from product import PRODUCT_FILE, Binary, Product, product_name, vendor
from sbom import build_sbom


def read_product(args: argparse.Namespace) -> Product:
    return Product(name=product_name(), version=args.version, epoch=args.epoch, vendor=vendor(),
                   sha512=file_hash(args.exe, "sha512"), sha256=file_hash(args.exe, "sha256"))


# what each binary of the kit is, by its file's name
KIT_BINARIES = {
    "zentha_update_session.dll": "the update kit as a 64-bit dll, for installers that call it",
    "x86/zentha_update_session.dll": "the update kit as a 32-bit dll, for 32-bit installers",
    "zentha-update-session.exe": "the session tool, which an installer starts to span its steps",
}


def kit_binaries(args: argparse.Namespace) -> tuple[Product, dict[str, list[str] | None], str | None]:
    # each binary with what its link took; the files taken by all, each with every member
    # that any of the links took; and the linker that the first log names
    binaries = []
    taken: dict[str, list[str] | None] = {}
    linker = None
    for file, signed, log_path in args.binary:
        if file not in KIT_BINARIES:
            fail("%s is no binary of the kit (%s)" % (file, ", ".join(KIT_BINARIES)))
        log = link.read_link_log(log_path)
        linker = linker or log.linker
        inputs = link.link_inputs(log)
        for path, members in inputs.items():
            if members is None or taken.get(path, []) is None:
                taken[path] = None
            else:
                taken[path] = sorted(set(taken.get(path) or []) | set(members))
        binaries.append(Binary(file=file, description=KIT_BINARIES[file], sha512=file_hash(signed, "sha512"),
                               sha256=file_hash(signed, "sha256"), taken=tuple(sorted(inputs))))
    product = Product(name=product_name() + " update kit", version=args.version, epoch=args.epoch,
                      vendor=vendor(), sha512=None, sha256=None, file=args.kit, binaries=tuple(binaries))
    return product, dict(sorted(taken.items())), linker


def find_packages(taken: dict[str, list[str] | None]) -> list[Component]:
    # each file the link took, as a component of the debian package that installed it
    components = []
    for path, members in taken.items():
        owner = packages.dpkg_owner(path)
        if owner is None:
            fail("%s, which the link took objects from, belongs to no Debian package: its licence and origin "
                 "cannot be told (the build's own archives are named by relative paths)" % path)
        components.append(Component(path=path, members=None if members is None else tuple(members),
                                    package=packages.dpkg_package(owner[0]), sha512=file_hash(path, "sha512")))
    if not components:
        fail("the link log names no archive or object outside the build")
    return components


def files_to_read(tools: link.Tools, component: Component, folder: str) -> tuple[str, ...]:
    # the object itself, or the members taken out of the archive into a folder of their own
    if component.members is None:
        return (component.path,)
    return tuple(link.extract_members(tools, component.path, component.members, folder))


def read_licences(tools: link.Tools, components: list[Component], workdir: str) -> list[Component]:
    # the members taken out of their archives, their sources read, their origins found
    components = [replace(component, files=files_to_read(tools, component, os.path.join(workdir, str(index))))
                  for index, component in enumerate(components)]
    read = [path for component in components if packages.copyright_of(component.package.name).dep5
            for path in component.files]
    found, stubs = link.dwarf_sources(tools, read)
    return [origins.component_credits(origins.component_licences(component, found, stubs))
            for component in components]


def bill(args: argparse.Namespace) -> None:
    if args.kit:
        product, taken, linker = kit_binaries(args)
    else:
        product = read_product(args)
        log = link.read_link_log(args.link_log)
        taken, linker = link.link_inputs(log), log.linker
    tools = link.llvm_tools(link.linker_suffix(linker) if args.llvm_suffix is None else args.llvm_suffix)
    components = find_packages(taken)
    with tempfile.TemporaryDirectory(prefix="bill-") as workdir:
        components = read_licences(tools, components, workdir)
        depends = link.dependencies(tools, components)
    tool_packages = sorted({owner[0] for owner in map(packages.dpkg_owner, tools.paths()) if owner})
    sbom = build_sbom(product, components, depends, tool_packages)
    notices = write_notices(product, components)
    with open(args.sbom, "w", encoding="utf-8") as f:
        f.write(sbom)
    with open(args.notices, "w", encoding="utf-8") as f:
        f.write(notices)


def main() -> None:
    parser = argparse.ArgumentParser(prog="bill", description="the release's SBOM and third-party notices of " +
                                     PRODUCT_FILE)
    parser.add_argument("--check-vendor", action="store_true",
                        help="only say whether res/version.h.in names the vendor and its contact")
    parser.add_argument("--link-log", help="lld's --verbose output of the link of " + PRODUCT_FILE)
    parser.add_argument("--exe", help="the signed executable, as it is released")
    parser.add_argument("--kit", metavar="PACKAGE", help="the bill of the update kit's package of that name, "
                                                         "of the binaries given with --binary")
    parser.add_argument("--binary", nargs=3, action="append", default=[], metavar=("FILE", "SIGNED", "LOG"),
                        help="a binary of the kit: its path in the package, the signed file, its link's log")
    parser.add_argument("--version", help="the product's version, e.g. 1.5.29.0")
    parser.add_argument("--epoch", type=int, help="the commit's time, in seconds (SOURCE_DATE_EPOCH)")
    parser.add_argument("--sbom", help="the CycloneDX 1.6 JSON file to write")
    parser.add_argument("--notices", help="the third-party notices file to write")
    parser.add_argument("--llvm-suffix", help="the version suffix of the llvm tools (default: the linker's, as "
                                              "the log names it)")
    args = parser.parse_args()
    try:
        if args.check_vendor:
            vendor()
            return
        needed = ("kit", "version", "epoch", "sbom", "notices") if args.kit else \
            ("link_log", "exe", "version", "epoch", "sbom", "notices")
        missing = [name for name in needed if getattr(args, name) is None]
        if args.kit and not args.binary:
            missing.append("binary")
        if missing:
            parser.error("needs " + ", ".join("--" + name.replace("_", "-") for name in missing))
        bill(args)
    except BillError as error:
        print("bill: %s" % error, file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
