"""The third-party notices, package by package, with the terms that cover what the link took."""
# the third-party notices: for each debian package, the files the link took objects from
# with their licence, then each stanza (or table entry) that covers something taken, its
# copyright lines and licence text, and what the licence asks of a binary distribution, as
# each kind of origin writes its part
from collections.abc import Sequence

from common import wrap
from component import Component, Origin, Source
from packages import copyright_of, dpkg_package
from product import Product

# what an origin covers of each file taken, by the file's path: the file, its members and
# the sources that brought them
Covered = dict[str, tuple[Component, set[str | None], set[Source]]]


def members_text(component: Component, names: Sequence[str]) -> str:
    # members by name, an import library's stubs by their number
    stubs = [n for n in names if n in component.stubs]
    others = [n for n in names if n not in component.stubs]
    text = ", ".join(others)
    if stubs:
        plural = "" if len(stubs) == 1 else "s"
        text += (" and " if others else "") + "%d import stub%s" % (len(stubs), plural)
    return text


def write_notices(product: Product, components: list[Component]) -> str:
    out = []
    title = "Third-party notices: %s %s (%s)" % (product.name, product.version, product.file)
    out += [title, "=" * len(title), ""]
    if product.binaries:
        out += wrap("Each binary of %s is linked statically: it contains object code that its link took from "
                    "the libraries and files listed for it here, all from Debian packages, which follow. For "
                    "each package: the files the links took objects from, with their licence as an SPDX "
                    "expression and the objects taken; then the licence terms that cover those objects, as the "
                    "package's copyright file on the build machine gives them, and what each asks of a binary "
                    "distribution." % product.file, "")
        out.append("")
        files = {component.path: component.file for component in components}
        for binary in product.binaries:
            out.append("  %s  (%s)" % (binary.file, binary.description))
            out += wrap("took objects from: " + ", ".join("%s (%s)" % (files[path], path)
                                                          for path in sorted(binary.taken)), "      ")
            out.append("")
    else:
        out += wrap("%s is linked statically: it contains object code that its link took from the "
                    "libraries and files listed below, all from Debian packages. For each package: the files "
                    "the link took objects from, with their licence as an SPDX expression and the objects "
                    "taken; then the licence terms that cover those objects, as the package's copyright file "
                    "on the build machine gives them, and what each asks of a binary distribution." %
                    product.file, "")
        out.append("")
    # the packages of the files taken, and those whose files (headers) were compiled into them
    packages: dict[str, list[Component]] = {origin.package: [] for component in components
                                            for origin in component.uses}
    for component in components:
        packages.setdefault(component.package.name, []).append(component)
    for name in sorted(packages):
        group = sorted(packages[name], key=lambda c: c.file)
        package = group[0].package if group else dpkg_package(name)
        heading = "Package %s %s (architecture %s)" % (name, package.version, package.arch)
        out += ["-" * 92, heading, "-" * 92, ""]
        if not group:
            out += wrap("The link took no file of this package, but objects it took were compiled "
                        "from files of this package:", "  ")
            out.append("")
        for component in group:
            out.append("  %s  (%s)" % (component.file, component.path))
            out += wrap("licence: " + component.licence, "      ")
            if component.trees:
                out += wrap("built from the source tree's " + ", ".join(component.trees), "      ")
            if component.members is not None:
                out += wrap("objects taken: " + members_text(component, component.members), "      ")
            out.append("")
        # every part of the copyright file (or of the licence table) that covers something
        # taken, with what it covers, in the words of its kind
        covered: dict[Origin, Covered] = {}
        for component in components:
            for origin, uses in component.uses.items():
                if origin.package == name:
                    entry = covered.setdefault(origin, {})
                    entry.setdefault(component.path, (component, set(), set()))
                    for use in uses:
                        entry[component.path][1].add(use.member)
                        if use.source:
                            entry[component.path][2].add(use.source)
        out.append("  Licence terms, from %s:" % copyright_of(name).path)
        out.append("")
        for origin in sorted(covered, key=lambda o: o.place()):
            out += origin.notice(*covered_lines(covered[origin]))
    return "\n".join(out).rstrip("\n") + "\n"


def covered_lines(entry: Covered) -> tuple[list[str], list[Source]]:
    # what an origin covers here, as lines, and the sources it covers it by
    what = []
    sources: set[Source] = set()
    for path in sorted(entry):
        component, members, found = entry[path]
        sources |= found
        names = sorted(m for m in members if m)
        what.append("%s(%s)" % (component.file, members_text(component, names)) if names
                    else component.file)
    return wrap("covers here: " + "; ".join(what), "      "), sorted(sources)
