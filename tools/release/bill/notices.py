"""The third-party notices, package by package, with the terms that cover what the link took."""
# the third-party notices: for each debian package, the files the link took objects from
# with their licence, then each stanza (or table entry) that covers something taken, its
# copyright lines and licence text, and what the licence asks of a binary distribution
import os

from debian.copyright import globs_to_re

from common import fail
from licences import BINARY_TERMS, FILE_TERMS, GCC_RUNTIME_TEXT, PACKAGE_LICENCES, binary_terms, debian_names, spdx_name
from origins import origin_licence, stanza_text
from packages import copyright_of, dpkg_package, matching_stanza
from product import PRODUCT_FILE

COMMON_LICENSES = "/usr/share/common-licenses"


def wrap(text, indent, more=None):
    # lines of at most 92 characters; the lines after the first indented by "more"
    more = indent if more is None else more
    words = text.split()
    lines = []
    line = indent
    for word in words:
        if len(line) + len(word) + 1 > 92 and line.strip():
            lines.append(line.rstrip())
            line = more
        line += word + " "
    if line.strip():
        lines.append(line.rstrip())
    return lines


def indented(text):
    return ["     " + line if line else "" for line in text.splitlines()]


def common_licence_text(spdx):
    path = os.path.join(COMMON_LICENSES, spdx)
    if not os.path.exists(path):
        fail("the text of %s, which a linked object's licence asks to be given, is not in %s" %
             (spdx, COMMON_LICENSES))
    with open(path, encoding="utf-8") as f:
        return f.read().rstrip("\n")


def members_text(component, names):
    # members by name, an import library's stubs by their number
    stubs = [n for n in names if n in component["stubs"]]
    others = [n for n in names if n not in component["stubs"]]
    text = ", ".join(others)
    if stubs:
        plural = "" if len(stubs) == 1 else "s"
        text += (" and " if others else "") + "%d import stub%s" % (len(stubs), plural)
    return text


def write_notices(product, components):
    out = []
    title = "Third-party notices: %s %s (%s)" % (product["name"], product["version"], PRODUCT_FILE)
    out += [title, "=" * len(title), ""]
    out += wrap("%s is linked statically: it contains object code that its link took from the "
                "libraries and files listed below, all from Debian packages. For each package: the files "
                "the link took objects from, with their licence as an SPDX expression and the objects "
                "taken; then the licence terms that cover those objects, as the package's copyright file "
                "on the build machine gives them, and what each asks of a binary distribution." %
                PRODUCT_FILE, "")
    out.append("")
    # the packages of the files taken, and those whose files (headers) were compiled into them
    packages = {origin[1]: [] for component in components for origin in component["uses"]}
    for component in components:
        packages.setdefault(component["package"]["name"], []).append(component)
    for name in sorted(packages):
        group = sorted(packages[name], key=lambda c: c["file"])
        package = group[0]["package"] if group else dpkg_package(name)
        heading = "Package %s %s (architecture %s)" % (name, package["version"], package["arch"])
        out += ["-" * 92, heading, "-" * 92, ""]
        if not group:
            out += wrap("The link took no file of this package, but objects it took were compiled "
                        "from files of this package:", "  ")
            out.append("")
        for component in group:
            out.append("  %s  (%s)" % (component["file"], component["path"]))
            out += wrap("licence: " + component["licence"], "      ")
            if component["trees"]:
                out += wrap("built from the source tree's " + ", ".join(component["trees"]), "      ")
            if component["members"] is not None:
                out += wrap("objects taken: " + members_text(component, component["members"]), "      ")
            out.append("")
        # every part of the copyright file (or of the licence table) that covers something
        # taken, with what it covers
        covered = {}
        for component in components:
            for origin, uses in component["uses"].items():
                if origin[1] == name:
                    entry = covered.setdefault(origin, {})
                    entry.setdefault(component["path"], (component, set(), set()))
                    for member, source in uses:
                        entry[component["path"]][1].add(member)
                        if source:
                            entry[component["path"]][2].add(source)
        out.append("  Licence terms, from %s:" % copyright_of(name)["path"])
        out.append("")
        for origin in sorted(covered, key=origin_order):
            out += origin_notice(origin, covered[origin])
    return "\n".join(out).rstrip("\n") + "\n"


def origin_order(origin):
    kind, _, key = origin
    order = {"table": 0, "stanza": 1, "file": 2, "compiler": 3}[kind]
    return (order, key if isinstance(key, int) else -1, str(key))


def covered_lines(entry):
    what = []
    sources = set()
    for path in sorted(entry):
        component, members, found = entry[path]
        sources |= found
        names = sorted(m for m in members if m)
        what.append("%s(%s)" % (component["file"], members_text(component, names)) if names
                    else component["file"])
    return wrap("covers here: " + "; ".join(what), "      "), sorted(sources)


def origin_notice(origin, entry):
    kind, package, key = origin
    out = []
    expression = origin_licence(origin)
    terms = binary_terms(expression, package)
    what, sources = covered_lines(entry)
    if kind == "stanza":
        copyright = copyright_of(package)
        stanza = copyright["stanzas"][key]
        patterns = [p for p in stanza["files"] if any(globs_to_re([p]).fullmatch(s[0]) for s in sources)]
        out += wrap("* Files: " + " ".join(patterns or stanza["files"]) +
                    (" (those of the stanza's %d patterns that match)" % len(stanza["files"])
                     if len(patterns) < len(stanza["files"]) else ""), "  ", "    ")
        out += what
        if sources:
            out += wrap("from the sources: " + ", ".join(sorted(set(s[1] for s in sources))), "      ")
        else:
            out += wrap("(import stubs: dlltool makes them of the package's .def files, which this general "
                        "stanza covers)", "      ")
        out.append("")
        for index, line in enumerate(stanza["copyright"]):
            out.append(("    Copyright: " if index == 0 else "               ") + line)
        out.append("    License: %s  (SPDX: %s)" % (stanza["licence"], expression))
        names = debian_names(stanza["licence"])
        for name in names:
            text = stanza_text(copyright, stanza, name)
            if not text and BINARY_TERMS.get(spdx_name(name)) == "notice":
                fail("%s gives no text of %s, which a binary distribution must carry" %
                     (copyright["path"], name))
            if text:
                if len(names) > 1:
                    out += ["", "    " + name + ":"]
                out += indented(text)
        out.append("")
        if terms == "notice":
            out += wrap("A binary distribution must reproduce the copyright notice, conditions and "
                        "disclaimer above: they are reproduced here.", "    ")
        else:
            out += wrap("These terms ask for no notice in a binary distribution; they are given for "
                        "information.", "    ")
        out.append("")
        return out
    if kind == "compiler":
        out += wrap("* gcc's own headers, of the compiler this package was built with: " + expression,
                    "  ", "    ")
        out += what
        out += wrap("from the headers: " + ", ".join(sorted(set(s[1] for s in sources))), "      ")
        out += wrap("gcc's headers are covered by the GCC Runtime Library Exception, version 3.1, "
                    "which asks for no notice; the installed copies of these headers carry it.", "    ")
        out.append("")
        return out
    if kind == "file":
        terms_of_file = FILE_TERMS[key]
        stanza = matching_stanza(copyright_of(package), key)
        out += wrap("* File: %s (SPDX: %s)" % (key, expression), "  ", "    ")
        out += what
        out.append("")
        for index, line in enumerate(stanza["copyright"] if stanza else []):
            out.append(("    Copyright: " if index == 0 else "               ") + line)
        out += wrap("Its terms are its own, not those the copyright file gives it (%s): \"%s\"" %
                    (terms_of_file["why"], terms_of_file["sentence"]), "    ")
        out += wrap("These terms ask for no notice in a binary distribution.", "    ")
        out.append("")
        return out
    table = PACKAGE_LICENCES[package]
    if key is None:
        out += wrap("* %s: %s" % (table["upstream"], expression), "  ", "    ")
        out += what
        out.append("")
        out += wrap(GCC_RUNTIME_TEXT, "    ")
        out.append("")
        out += indented(gcc_runtime_exception(copyright_of(package)))
        out.append("")
        return out
    out += wrap("* %s: %s" % (key, expression), "  ", "    ")
    out += what
    member = table["members"][key]
    out += wrap("Code of other origin in this object: " + member["origin"], "    ")
    out.append("")
    if "text" in member:
        out += indented(common_licence_text(member["text"]))
        out.append("")
    return out


def gcc_runtime_exception(copyright):
    text = copyright["text"]
    start = text.find("GCC RUNTIME LIBRARY EXCEPTION")
    end = text.find("2. No Weakening of GCC Copyleft.", start)
    if start < 0 or end < 0:
        fail("%s does not hold the GCC Runtime Library Exception's text" % copyright["path"])
    # the last clause's heading, then its paragraph
    end = text.find("\n\n", text.find("\n\n", end) + 2)
    return text[start:end if end > 0 else len(text)].strip("\n")
