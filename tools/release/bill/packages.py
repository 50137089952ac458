"""Debian: dpkg's owners and versions of files, and the packages' copyright files."""
# debian: the package that installed a file and its version (dpkg), and the package's
# copyright file, read with python3-debian: a DEP-5 file's stanzas, or else its free text
import os
import re
import subprocess
from collections.abc import Iterable
from dataclasses import dataclass, field

from debian.copyright import Copyright, MachineReadableFormatError, NotMachineReadableError, globs_to_re

from common import fail, run

COPYRIGHT_DIR = "/usr/share/doc"


@dataclass(frozen=True)
class Package:
    """An installed Debian package, as dpkg-query gives it."""
    name: str
    version: str
    arch: str
    maintainer: str


@dataclass(frozen=True)
class Upstream:
    """Who made a package's code, and where it is published (either may be unknown)."""
    name: str | None
    url: str | None


@dataclass(frozen=True)
class Stanza:
    """One Files paragraph of a DEP-5 copyright file, by its place in the file."""
    index: int
    files: tuple[str, ...]
    # matched whole: python3-debian 0.1.49's matches() anchors only the last pattern at
    # the end, 1.0's expression anchors none
    pattern: re.Pattern[str]
    copyright: tuple[str, ...]
    licence: str
    text: str


@dataclass(frozen=True)
class CopyrightFile:
    """A package's copyright file: its text, and where it is DEP-5 its Files stanzas in
    order and its stand-alone License paragraphs by short name."""
    package: str
    path: str
    text: str
    dep5: Copyright | None = None
    stanzas: tuple[Stanza, ...] = ()
    licences: dict[str, str] = field(default_factory=dict)


# what dpkg said of each path (its package and the path it knows), and each package's
# copyright file, read once
OWNERS: dict[str, tuple[str, str] | None] = {}
COPYRIGHTS: dict[str, CopyrightFile] = {}


def dpkg_search(paths: list[str]) -> dict[str, tuple[str, str]]:
    # the package of each of the paths that dpkg -S finds, with the path: by path
    result = subprocess.run(["dpkg", "-S"] + paths, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    found: dict[str, list[str]] = {}
    for line in result.stdout.splitlines():
        if line.startswith("diversion by ") or ": " not in line:
            continue
        packages, path = line.split(": ", 1)
        found.setdefault(path, []).extend(name.strip() for name in packages.split(","))
    owners = {}
    for path in paths:
        names = found.get(path, [])
        if len(names) > 1:
            fail("%s belongs to more than one package (%s)" % (path, ", ".join(names)))
        if names:
            owners[path] = (names[0], path)
    return owners


def dpkg_owner(path: str) -> tuple[str, str] | None:
    # the package of the path as named, else of the file a symbolic link leads to: the
    # package and the path it knows
    if path not in OWNERS:
        OWNERS[path] = None
        for candidate in dict.fromkeys([path, os.path.realpath(path)]):
            OWNERS[path] = dpkg_search([candidate]).get(candidate)
            if OWNERS[path]:
                break
    return OWNERS[path]


def dpkg_owners(paths: Iterable[str]) -> None:
    # one dpkg -S for many paths (each call reads dpkg's whole file list); what it does
    # not find is left to dpkg_owner, which also tries where symbolic links lead
    wanted = sorted({p for p in paths if os.path.isabs(p) and p not in OWNERS and os.path.exists(p)})
    if wanted:
        OWNERS.update(dpkg_search(wanted))


def dpkg_package(package: str) -> Package:
    output = run(["dpkg-query", "-W", "-f=${Package}\t${Version}\t${Architecture}\t${Maintainer}\n", package])
    lines = [line.split("\t") for line in output.splitlines() if line]
    if len(lines) != 1:
        fail("dpkg-query knows %d installed packages %s" % (len(lines), package))
    name, version, arch, maintainer = lines[0]
    # "pkg:arch" from dpkg -S names one of several architectures' copies
    return Package(name=name.split(":")[0], version=version, arch=arch, maintainer=maintainer)


def copyright_of(package: str) -> CopyrightFile:
    if package not in COPYRIGHTS:
        COPYRIGHTS[package] = read_copyright(package, os.path.join(COPYRIGHT_DIR, package, "copyright"))
    return COPYRIGHTS[package]


def read_copyright(package: str, path: str) -> CopyrightFile:
    # a DEP-5 file: its header, its Files stanzas in order, its stand-alone License
    # paragraphs by short name; any other file: its text alone
    if not os.path.exists(path):
        fail("package %s has no copyright file %s" % (package, path))
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    free_text = CopyrightFile(package=package, path=path, text=text)
    try:
        dep5 = Copyright(text.splitlines(keepends=True))
    except NotMachineReadableError:
        return free_text
    except (MachineReadableFormatError, ValueError) as error:
        fail("%s claims the machine-readable format but cannot be read as such: %s" % (path, error))
    if not dep5.header.format or "copyright-format" not in dep5.header.format:
        return free_text
    stanzas = []
    for index, paragraph in enumerate(dep5.all_files_paragraphs()):
        licence = paragraph.license
        stanzas.append(Stanza(
            index=index,
            files=tuple(paragraph.files),
            pattern=globs_to_re(paragraph.files),
            copyright=tuple(line.strip() for line in (paragraph.copyright or "").splitlines() if line.strip()),
            licence=licence.synopsis if licence else "",
            text=(licence.text if licence else "").strip("\n"),
        ))
    licences = {paragraph.license.synopsis.lower(): paragraph.license.text.strip("\n")
                for paragraph in dep5.all_license_paragraphs()}
    return CopyrightFile(package=package, path=path, text=text, dep5=dep5, stanzas=tuple(stanzas),
                         licences=licences)


def stanza_matches(stanza: Stanza, relative: str) -> bool:
    return stanza.pattern.fullmatch(relative) is not None


def matching_stanza(copyright: CopyrightFile, relative: str) -> Stanza | None:
    # the last stanza that matches wins
    found = None
    for stanza in copyright.stanzas:
        if stanza_matches(stanza, relative):
            found = stanza
    return found


def general_stanza(copyright: CopyrightFile) -> Stanza | None:
    return next((s for s in copyright.stanzas if "*" in s.files), None)


def source_tops(copyright: CopyrightFile) -> set[str]:
    # the top folders of the package's source tree, as its patterns name them
    tops = set()
    for stanza in copyright.stanzas:
        for pattern in stanza.files:
            first = pattern.split("/")[0]
            if first and "*" not in first and "?" not in first and "/" in pattern:
                tops.add(first)
    return tops


def upstream(dep5: Copyright) -> Upstream:
    # the header's fields, a field's lines as one line
    header = dep5.header
    name, url = (" ".join((value or "").split()) or None for value in (header.upstream_name, header.source))
    return Upstream(name=name, url=url)
