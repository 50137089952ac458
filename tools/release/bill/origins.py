"""Where each member's code comes from: the kinds of origin, the sources matched to stanzas, and the licence of all."""
# where each member's code comes from: the sources its debug information names, matched to
# the stanzas of its package's copyright file (or of the package that installs a header it
# was compiled against), or the licence table's entry of a package whose file is free text;
# a component's licence is that of all its members' origins together.  each kind of origin
# is a class below, with all that the bill needs of it
import glob
import os
import re
from dataclasses import dataclass, replace

from debian.copyright import globs_to_re

import licences
import packages
from common import SCRIPT, fail, indented, wrap
from component import Component, Origin, Source, Use
from link import DebugSources
from licences import (BINARY_TERMS, COMPILER_HEADER, FILE_TERMS, GCC_EXCEPTION_PHRASE, GCC_RUNTIME, GCC_RUNTIME_TEXT,
                      PACKAGE_LICENCES, PackageTerms)
from packages import CopyrightFile, Stanza, Upstream

# where a debian package installs files that its source tree holds elsewhere: the debug
# information of its members names the installed headers they were compiled against, and
# a header is looked up in the copyright file under each source folder it may come from
INSTALLED_SOURCES = {
    "mingw-w64-x86-64-dev": [
        ("/usr/x86_64-w64-mingw32/include/", ["mingw-w64-headers/crt/", "mingw-w64-headers/include/"]),
    ],
    # debian 13 keeps the headers there, and links to them from the folder above
    "mingw-w64-common": [
        ("/usr/share/mingw-w64/include/", ["mingw-w64-headers/crt/", "mingw-w64-headers/include/"]),
    ],
}


def copyright_lines(lines: tuple[str, ...]) -> list[str]:
    # a stanza's copyright lines, as the notices give them under the origin's heading
    return [("    Copyright: " if index == 0 else "               ") + line for index, line in enumerate(lines)]


@dataclass(frozen=True)
class TableOrigin(Origin):
    """Code of a package whose copyright file is free text, by the licence table's entry: a
    member known to carry code of other origin, or (member None) the package's libraries."""
    member: str | None

    def terms(self) -> PackageTerms:
        return PACKAGE_LICENCES[self.package]

    def licence(self) -> str:
        return self.terms().members[self.member].licence if self.member else self.terms().licence

    def title(self) -> str:
        return self.member or "the package's libraries"

    def place(self) -> tuple[int, int, str]:
        return (0, 0, "") if self.member is None else (0, 1, self.member)

    def notice(self, covers: list[str], sources: list[Source]) -> list[str]:
        table = self.terms()
        if self.member is None:
            copyright = packages.copyright_of(self.package)
            out = wrap("* %s: %s" % (table.upstream, self.licence()), "  ", "    ") + covers
            out.append("")
            out += wrap(GCC_RUNTIME_TEXT, "    ")
            out.append("")
            out += indented(licences.gcc_runtime_exception(copyright.text, copyright.path))
            out.append("")
            return out
        member = table.members[self.member]
        out = wrap("* %s: %s" % (self.member, self.licence()), "  ", "    ") + covers
        out += wrap("Code of other origin in this object: " + member.origin, "    ")
        out.append("")
        if member.text:
            out += indented(licences.common_licence_text(member.text))
            out.append("")
        return out


@dataclass(frozen=True)
class StanzaOrigin(Origin):
    """Code under a Files stanza of its package's DEP-5 copyright file, by its index."""
    index: int

    def stanza(self) -> Stanza:
        return packages.copyright_of(self.package).stanzas[self.index]

    def licence(self) -> str:
        return licences.spdx_expression(self.stanza().licence)

    def title(self) -> str:
        files = self.stanza().files
        return "Files: " + " ".join(files[:3]) + (" ..." if len(files) > 3 else "")

    def place(self) -> tuple[int, int, str]:
        return (1, self.index, "")

    def notice(self, covers: list[str], sources: list[Source]) -> list[str]:
        copyright = packages.copyright_of(self.package)
        stanza = self.stanza()
        expression = self.licence()
        # the stanza's patterns that the sources taken match
        patterns = [p for p in stanza.files
                    if any(s.tree is not None and globs_to_re([p]).fullmatch(s.tree) for s in sources)]
        out = wrap("* Files: " + " ".join(patterns or stanza.files) +
                   (" (those of the stanza's %d patterns that match)" % len(stanza.files)
                    if len(patterns) < len(stanza.files) else ""), "  ", "    ")
        out += covers
        if sources:
            out += wrap("from the sources: " + ", ".join(sorted(set(s.named for s in sources))), "      ")
        else:
            out += wrap("(import stubs: dlltool makes them of the package's .def files, which this general "
                        "stanza covers)", "      ")
        out.append("")
        out += copyright_lines(stanza.copyright)
        out.append("    License: %s  (SPDX: %s)" % (stanza.licence, expression))
        names = licences.debian_names(stanza.licence)
        for name in names:
            text = stanza_text(copyright, stanza, name)
            if not text and BINARY_TERMS.get(licences.spdx_name(name)) == "notice":
                fail("%s gives no text of %s, which a binary distribution must carry" % (copyright.path, name))
            if text:
                if len(names) > 1:
                    out += ["", "    " + name + ":"]
                out += indented(text)
        out.append("")
        if licences.binary_terms(expression, self.package) == "notice":
            out += wrap("A binary distribution must reproduce the copyright notice, conditions and "
                        "disclaimer above: they are reproduced here.", "    ")
        else:
            out += wrap("These terms ask for no notice in a binary distribution; they are given for "
                        "information.", "    ")
        out.append("")
        return out


@dataclass(frozen=True)
class FileOrigin(Origin):
    """Code of a file whose terms are its own (FILE_TERMS), by its path in the source tree."""
    path: str

    def licence(self) -> str:
        return FILE_TERMS[self.path].licence

    def title(self) -> str:
        return self.path

    def place(self) -> tuple[int, int, str]:
        return (2, 0, self.path)

    def notice(self, covers: list[str], sources: list[Source]) -> list[str]:
        terms = FILE_TERMS[self.path]
        stanza = packages.matching_stanza(packages.copyright_of(self.package), self.path)
        out = wrap("* File: %s (SPDX: %s)" % (self.path, self.licence()), "  ", "    ") + covers
        out.append("")
        out += copyright_lines(stanza.copyright if stanza else ())
        out += wrap("Its terms are its own, not those the copyright file gives it (%s): \"%s\"" %
                    (terms.why, terms.sentence), "    ")
        out += wrap("These terms ask for no notice in a binary distribution.", "    ")
        out.append("")
        return out


@dataclass(frozen=True)
class CompilerOrigin(Origin):
    """Code of gcc's own headers, of the compiler the package was built with."""

    def licence(self) -> str:
        return GCC_RUNTIME

    def title(self) -> str:
        return "gcc's headers"

    def place(self) -> tuple[int, int, str]:
        return (3, 0, "")

    def notice(self, covers: list[str], sources: list[Source]) -> list[str]:
        out = wrap("* gcc's own headers, of the compiler this package was built with: " + self.licence(),
                   "  ", "    ")
        out += covers
        out += wrap("from the headers: " + ", ".join(sorted(set(s.named for s in sources))), "      ")
        out += wrap("gcc's headers are covered by the GCC Runtime Library Exception, version 3.1, "
                    "which asks for no notice; the installed copies of these headers carry it.", "    ")
        out.append("")
        return out


# an origin found for a member, and the source that brought it (None: the member as a whole)
Finding = tuple[Origin, Source | None]


def member_origins(copyright: CopyrightFile, sources: list[str], where: str,
                   tree_only: bool = False) -> tuple[list[Finding], list[str]]:
    # the origins of a member's sources, each with its source: those in the package's
    # source tree by their path there, installed headers by the package that installs them;
    # and the folders of the source tree, two levels deep
    tops = packages.source_tops(copyright)
    roots = set()
    relatives = []
    outside = []
    for source in sources:
        if os.path.basename(source).startswith("<"):
            continue
        parts = os.path.normpath(source).split("/")
        index = next((i for i, part in enumerate(parts) if part in tops), None)
        if index is None:
            outside.append(parts)
            continue
        roots.add("/".join(parts[:index]))
        relatives.append("/".join(parts[index:]))
    origins: list[Finding] = []
    for parts in outside if not tree_only else []:
        path = "/".join(parts)
        root = next((r for r in sorted(roots) if r and path.startswith(r + "/")), None)
        if root:
            relatives.append(path[len(root) + 1:])
            continue
        compiler = COMPILER_HEADER.match(path)
        if compiler:
            origins.append((CompilerOrigin(copyright.package), Source(None, compiler_header(compiler, where))))
            continue
        origins += installed_origins(path, where)
    for relative in relatives:
        stanza = packages.matching_stanza(copyright, relative)
        if not stanza:
            fail("no stanza of %s covers %s, a source of %s" % (copyright.path, relative, where))
        origins.append((StanzaOrigin(copyright.package, stanza.index), Source(relative, relative)))
    return origins, sorted(set("/".join(r.split("/")[:2]) for r in relatives if "/" in r))


def compiler_header(named: re.Match[str], where: str) -> str:
    # gcc's own header, as named on the machine that built the package: an installed copy
    # of the same header must carry gcc's runtime library exception
    path = named.string
    triple, folder, header = named.groups()
    copies = sorted(glob.glob("/usr/lib/gcc/%s/*/%s/%s" % (triple, folder, header)))
    if not copies:
        fail("%s was compiled with gcc's %s, of which no copy is installed here to show its terms" % (where, path))
    with open(copies[-1], encoding="utf-8", errors="replace") as f:
        if GCC_EXCEPTION_PHRASE not in " ".join(f.read().split()):
            fail("%s was compiled with gcc's %s, whose installed copy %s does not carry the %s" %
                 (where, path, copies[-1], GCC_EXCEPTION_PHRASE))
    return path


def installed_origins(path: str, where: str) -> list[Finding]:
    # a file installed by a package: its stanza under each source folder it may come from
    found = packages.dpkg_owner(path)
    if found is None:
        fail("%s was compiled from %s, which is neither in its package's source tree nor installed by any "
             "package here" % (where, path))
    owner, path = found
    copyright = packages.copyright_of(owner)
    if not copyright.dep5:
        if owner not in PACKAGE_LICENCES:
            fail("%s was compiled from %s of package %s, whose licence this generator does not know" %
                 (where, path, owner))
        return [(TableOrigin(owner, None), Source(None, path))]
    mapped = [(prefix, folders) for prefix, folders in INSTALLED_SOURCES.get(owner, [])
              if path.startswith(prefix)]
    if not mapped:
        fail("%s was compiled from %s, installed by %s: which stanza of its copyright file covers that file "
             "is not known (add its source folders to INSTALLED_SOURCES in %s/origins.py)" %
             (where, path, owner, SCRIPT))
    prefix, folders = mapped[0]
    origins: list[Finding] = []
    for folder in folders:
        relative = folder + path[len(prefix):]
        if relative in FILE_TERMS:
            with open(path, encoding="utf-8", errors="replace") as f:
                if FILE_TERMS[relative].sentence not in " ".join(f.read().split()):
                    fail("%s no longer says what FILE_TERMS in %s/licences.py expects of %s: check its terms" %
                         (path, SCRIPT, relative))
            origins.append((FileOrigin(owner, relative), Source(relative, path)))
            continue
        stanza = packages.matching_stanza(copyright, relative)
        if stanza:
            origins.append((StanzaOrigin(owner, stanza.index), Source(relative, path)))
    return origins


def check_table(copyright: CopyrightFile) -> PackageTerms:
    # a free-text copyright file is believed only while it says what its table expects
    package = copyright.package
    table = PACKAGE_LICENCES.get(package)
    if not table:
        fail("the copyright file of %s is not machine-readable, and the licence table of %s/licences.py "
             "knows no such package: read %s and add it" % (package, SCRIPT, copyright.path))
    for phrase in table.evidence:
        if phrase not in copyright.text:
            fail("%s no longer says %r: check the licence table's entry for %s against it" %
                 (copyright.path, phrase, package))
    return table


def component_licences(component: Component, found: DebugSources, stubs: set[str]) -> Component:
    # every member (or the object) is given the origins of its code, by what the link
    # module read off it (found: sources by file; stubs: the files that are import stubs)
    package = component.package.name
    copyright = packages.copyright_of(package)
    table = None if copyright.dep5 else check_table(copyright)
    uses: dict[Origin, list[Use]] = {}
    trees: set[str] = set()
    stub_members = []
    packages.dpkg_owners(os.path.normpath(s) for path in component.files for s in found.get(path, ([], False))[0])
    names: tuple[str | None, ...] = component.members or (None,)
    for name, path in zip(names, component.files):
        where = "%s(%s)" % (component.file, name) if name else component.file
        origins: list[Finding]
        if table:
            origins = [(TableOrigin(package, name if name in table.members else None), None)]
        else:
            sources, strings_only = found[path]
            origins, member_trees = member_origins(copyright, sources, where, tree_only=strings_only)
            if strings_only and not origins:
                sources = []
            if not sources:
                if path not in stubs:
                    fail("%s carries no debug information that names its sources, and is no import stub: its "
                         "licence cannot be read off %s" % (where, copyright.path))
                # dlltool makes import stubs from the package's .def files, which the
                # copyright file covers by its general stanza
                stub_members.append(name)
                general = packages.general_stanza(copyright)
                if not general:
                    fail("%s has no general stanza (Files: *) for the import stubs of %s" %
                         (copyright.path, component.file))
                origins, member_trees = [(StanzaOrigin(package, general.index), None)], []
            trees.update(member_trees)
        for origin, source in origins:
            uses.setdefault(origin, []).append(Use(name, source))
    # each part's terms are known before anything is written
    for origin in uses:
        licences.binary_terms(origin.licence(), "%s (%s)" % (component.file, origin.title()))
    return replace(component, uses={origin: tuple(taken) for origin, taken in uses.items()},
                   stubs=tuple(stub_members), trees=tuple(sorted(trees)),
                   licence=licences.combined(origin.licence() for origin in uses))


def stanza_text(copyright: CopyrightFile, stanza: Stanza, name: str) -> str:
    # a stanza's own text where it names one licence, else the stand-alone paragraph's
    if stanza.text and len(licences.debian_names(stanza.licence)) == 1:
        return stanza.text
    return copyright.licences.get(name.lower(), "")


def component_credits(component: Component) -> Component:
    # who made it, the copyright lines of the stanzas it falls under, and the text of each
    # licence that has no SPDX id
    package = component.package.name
    copyright = packages.copyright_of(package)
    upstream = (packages.upstream(copyright.dep5) if copyright.dep5
                else Upstream(name=PACKAGE_LICENCES[package].upstream, url=None))
    lines: list[str] = []
    evidence = []
    stanzas = sorted((o for o in component.uses if isinstance(o, StanzaOrigin)), key=lambda o: (o.package, o.index))
    for origin in stanzas:
        stanza = origin.stanza()
        lines.extend(stanza.copyright)
        for name in licences.debian_names(stanza.licence):
            if licences.spdx_name(name).startswith("LicenseRef-"):
                evidence.append((licences.spdx_name(name),
                                 stanza_text(packages.copyright_of(origin.package), stanza, name)))
    return replace(component, upstream=upstream, copyright=tuple(lines), evidence=tuple(evidence))
