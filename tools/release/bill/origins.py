"""Where each member's code comes from: its sources matched to copyright stanzas, and the licence of all."""
# where each member's code comes from: the sources its debug information names, matched to
# the stanzas of its package's copyright file (or of the package that installs a header it
# was compiled against), or the licence table's entry of a package whose file is free text;
# a component's licence is that of all its members' origins together
import collections
import glob
import os

import licences
import packages
from common import SCRIPT, fail
from licences import COMPILER_HEADER, FILE_TERMS, GCC_EXCEPTION_PHRASE, GCC_RUNTIME, PACKAGE_LICENCES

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



class Origin(collections.namedtuple("Origin", "kind package key")):
    """Where code comes from, by what gives its terms: ("stanza", package, the stanza's index),
    ("file", package, the file's path in the source tree) for a file whose terms are its own,
    ("compiler", package, None) for gcc's headers, ("table", package, member or None) for a
    package whose copyright file is free text."""


def member_origins(copyright, sources, where, tree_only=False):
    # the origins of a member's sources, each with (path in the source tree, path named):
    # those in the package's source tree by their path there, installed headers by the
    # package that installs them; and the folders of the source tree, two levels deep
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
    origins = []
    for parts in outside if not tree_only else []:
        path = "/".join(parts)
        root = next((r for r in sorted(roots) if r and path.startswith(r + "/")), None)
        if root:
            relatives.append(path[len(root) + 1:])
            continue
        compiler = COMPILER_HEADER.match(path)
        if compiler:
            origins.append((Origin("compiler", copyright["package"], None), (None, compiler_header(path, where))))
            continue
        origins += installed_origins(path, where)
    for relative in relatives:
        stanza = packages.matching_stanza(copyright, relative)
        if not stanza:
            fail("no stanza of %s covers %s, a source of %s" % (copyright["path"], relative, where))
        origins.append((Origin("stanza", copyright["package"], stanza["index"]), (relative, relative)))
    return origins, sorted(set("/".join(r.split("/")[:2]) for r in relatives if "/" in r))


def compiler_header(path, where):
    # gcc's own header, as named on the machine that built the package: an installed copy
    # of the same header must carry gcc's runtime library exception
    triple, folder, header = COMPILER_HEADER.match(path).groups()
    copies = sorted(glob.glob("/usr/lib/gcc/%s/*/%s/%s" % (triple, folder, header)))
    if not copies:
        fail("%s was compiled with gcc's %s, of which no copy is installed here to show its terms" % (where, path))
    with open(copies[-1], encoding="utf-8", errors="replace") as f:
        if GCC_EXCEPTION_PHRASE not in " ".join(f.read().split()):
            fail("%s was compiled with gcc's %s, whose installed copy %s does not carry the %s" %
                 (where, path, copies[-1], GCC_EXCEPTION_PHRASE))
    return path


def installed_origins(path, where):
    # a file installed by a package: its stanza under each source folder it may come from
    found = packages.dpkg_owner(path)
    if found is None:
        fail("%s was compiled from %s, which is neither in its package's source tree nor installed by any "
             "package here" % (where, path))
    owner, path = found
    copyright = packages.copyright_of(owner)
    if not copyright["dep5"]:
        if owner not in PACKAGE_LICENCES:
            fail("%s was compiled from %s of package %s, whose licence this generator does not know" %
                 (where, path, owner))
        return [(Origin("table", owner, None), (None, path))]
    mapped = [(prefix, folders) for prefix, folders in INSTALLED_SOURCES.get(owner, [])
              if path.startswith(prefix)]
    if not mapped:
        fail("%s was compiled from %s, installed by %s: which stanza of its copyright file covers that file "
             "is not known (add its source folders to INSTALLED_SOURCES in %s/origins.py)" %
             (where, path, owner, SCRIPT))
    prefix, folders = mapped[0]
    origins = []
    for folder in folders:
        relative = folder + path[len(prefix):]
        if relative in FILE_TERMS:
            with open(path, encoding="utf-8", errors="replace") as f:
                if FILE_TERMS[relative]["sentence"] not in " ".join(f.read().split()):
                    fail("%s no longer says what FILE_TERMS in %s/licences.py expects of %s: check its terms" %
                         (path, SCRIPT, relative))
            origins.append((Origin("file", owner, relative), (relative, path)))
            continue
        stanza = packages.matching_stanza(copyright, relative)
        if stanza:
            origins.append((Origin("stanza", owner, stanza["index"]), (relative, path)))
    return origins


def check_table(copyright):
    # a free-text copyright file is believed only while it says what its table expects
    package = copyright["package"]
    table = PACKAGE_LICENCES.get(package)
    if not table:
        fail("the copyright file of %s is not machine-readable, and the licence table of %s/licences.py "
             "knows no such package: read %s and add it" % (package, SCRIPT, copyright["path"]))
    for phrase in table["evidence"]:
        if phrase not in copyright["text"]:
            fail("%s no longer says %r: check the licence table's entry for %s against it" %
                 (copyright["path"], phrase, package))
    return table


def component_licences(component, found, stubs):
    # every member (or the object) is given the origins of its code, by what the link
    # module read off it (found: sources by file; stubs: the files that are import stubs)
    package = component["package"]["name"]
    copyright = packages.copyright_of(package)
    table = None if copyright["dep5"] else check_table(copyright)
    uses = component["uses"]
    trees = set()
    component["stubs"] = []
    packages.dpkg_owners(os.path.normpath(s) for path in component["files"] for s in found.get(path, ([],))[0])
    for name, path in zip(component["members"] or [None], component["files"]):
        where = "%s(%s)" % (component["file"], name) if name else component["file"]
        if table:
            origins = [(Origin("table", package, name if name in table["members"] else None), None)]
        else:
            sources, strings_only = found[path]
            origins, member_trees = member_origins(copyright, sources, where, tree_only=strings_only)
            if strings_only and not origins:
                sources = []
            if not sources:
                if path not in stubs:
                    fail("%s carries no debug information that names its sources, and is no import stub: its "
                         "licence cannot be read off %s" % (where, copyright["path"]))
                # dlltool makes import stubs from the package's .def files, which the
                # copyright file covers by its general stanza
                component["stubs"].append(name)
                general = packages.general_stanza(copyright)
                if not general:
                    fail("%s has no general stanza (Files: *) for the import stubs of %s" %
                         (copyright["path"], component["file"]))
                origins, member_trees = [(Origin("stanza", package, general["index"]), None)], []
            trees.update(member_trees)
        for origin, source in origins:
            uses.setdefault(origin, []).append((name, source))
    component["trees"] = sorted(trees)
    # each part's terms are known before anything is written
    for origin in uses:
        licences.binary_terms(origin_licence(origin), "%s (%s)" % (component["file"], origin_title(origin)))
    component["licence"] = licences.combined(origin_licence(origin) for origin in uses)


def origin_licence(origin):
    kind, package, key = origin
    if kind == "stanza":
        return licences.spdx_expression(packages.copyright_of(package)["stanzas"][key]["licence"])
    if kind == "file":
        return FILE_TERMS[key]["licence"]
    if kind == "compiler":
        return GCC_RUNTIME
    table = PACKAGE_LICENCES[package]
    return table["members"][key]["licence"] if key else table["licence"]


def origin_title(origin):
    kind, package, key = origin
    if kind == "stanza":
        stanza = packages.copyright_of(package)["stanzas"][key]
        return "Files: " + " ".join(stanza["files"][:3]) + (" ..." if len(stanza["files"]) > 3 else "")
    if kind == "file":
        return key
    if kind == "compiler":
        return "gcc's headers"
    return key or "the package's libraries"


def stanza_text(copyright, stanza, name):
    # a stanza's own text where it names one licence, else the stand-alone paragraph's
    if stanza["text"] and len(licences.debian_names(stanza["licence"])) == 1:
        return stanza["text"]
    return copyright["licences"].get(name.lower(), "")


def component_credits(component):
    # who made it, the copyright lines of the stanzas it falls under, and the text of each
    # licence that has no SPDX id
    package = component["package"]["name"]
    copyright = packages.copyright_of(package)
    component["upstream"] = (packages.upstream(copyright) if copyright["dep5"]
                             else (PACKAGE_LICENCES[package]["upstream"], None))
    component["copyright"] = []
    component["evidence"] = []
    for kind, owner, index in sorted(o for o in component["uses"] if o[0] == "stanza"):
        stanza = packages.copyright_of(owner)["stanzas"][index]
        component["copyright"].extend(stanza["copyright"])
        for name in licences.debian_names(stanza["licence"]):
            if licences.spdx_name(name).startswith("LicenseRef-"):
                component["evidence"].append((licences.spdx_name(name),
                                              stanza_text(packages.copyright_of(owner), stanza, name)))
