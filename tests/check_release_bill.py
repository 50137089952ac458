#!/usr/bin/python3
"""Checks a release's bill of materials and third-party notices against the link of the
executable they describe, or against the links of the update kit's binaries:
    check_release_bill.py SBOM NOTICES LINK_LOG EXE
    check_release_bill.py --kit SBOM NOTICES EXE NAME LINK_LOG BINARY [NAME LINK_LOG BINARY]...
SBOM is the CycloneDX 1.6 document, NOTICES the third-party notices, LINK_LOG what lld
printed with --verbose while linking (or gnu ld's trace, given twice), EXE the executable as
released; with --kit, each binary of the kit (BINARY as released, NAME its path in the kit)
with its link's log.  Every check that
fails says so on stderr; the exit code is 1 if any did.  It holds every field that the
BSI's TR-03183-2 asks of the SBOM, each against what it reads itself: the vendor's contact
from res/version.h.in and its name from EXE's version block, the files' hashes, kinds and
packages from the files and dpkg, the licences of the members' sources from Debian's
copyright file.  Needs Debian 13's python3-cyclonedx-lib, python3-jsonschema,
python3-debian, python3-license-expression and python3-pefile, and the llvm tools of the
link's llvm."""
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

import license_expression
import pefile
from cyclonedx.schema import SchemaVersion
from debian.copyright import Copyright
from cyclonedx.validation.json import JsonStrictValidator
from packageurl import PackageURL

FAILURES = []
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
# the components whose members' sources the check reads, by the folder of the package's
# source tree that it looks at, and the licences that those must give them
STANZA_CHECKS = {
    "libpthread.a": ("mingw-w64-libraries/winpthreads/", {"MIT", "BSD-3-Clause"}),
    "libmingwex.a": ("mingw-w64-crt/gdtoa/", {"LicenseRef-Lucent"}),
}
# debian's names of those stanzas' licences that have SPDX ids; the others are LicenseRef-s
SPDX_IDS = {"expat": "MIT", "bsd-3-clause": "BSD-3-Clause", "bsd-3-clause-lockless": "BSD-3-Clause"}


def failed(message):
    FAILURES.append(message)
    print("check_release_bill.py: " + message, file=sys.stderr)


def file_hash(path, algorithm):
    with open(path, "rb") as f:
        return hashlib.new(algorithm, f.read()).hexdigest()


def link_inputs(log):
    """The files outside the build that the link took objects from: the archives it loaded
    members of and the objects it read; lld names a member's archive by its file name, gnu
    ld's trace by its path ("(archive)member")."""
    read, loaded, command = [], set(), []
    with open(log, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    gnu = not any(re.match(r"^ld\.lld(-\d+)?: ", line) for line in lines)
    for line in lines:
        if gnu:
            match = re.match(r"^\(([^()]+)\)[^()]+$", line.strip())
            if match:
                read.append(os.path.normpath(match[1]))
                loaded.add(os.path.basename(match[1]))
            elif line.strip() and ": " not in line:
                read.append(os.path.normpath(line.strip()))
            continue
        if line.startswith("lld-link ") and not command:
            command = [t.split(":", 1)[1] if t.startswith("-wholearchive:") else t
                       for t in line.split()[1:]]
        match = re.match(r"^[^\s:]+: Reading (.+)$", line)
        if match and not re.match(r"^.+\([^()]+\)$", match[1]):
            read.append(match[1])
        match = re.match(r"^[^\s:]+: Loaded (.+?)\([^()]+\) for ", line)
        if match:
            loaded.add(match[1])
    by_name = {}
    for path in read + [t for t in command if not t.startswith("-")]:
        by_name.setdefault(os.path.basename(path), set()).add(path)
    inputs = set()
    for name in loaded:
        paths = by_name.get(name, set())
        if len(paths) != 1:
            failed("the link log does not say which one file %s is (%s)" % (name, ", ".join(sorted(paths))))
        inputs |= {p for p in paths if os.path.isabs(p)}
    for path in read:
        if os.path.isabs(path):
            with open(path, "rb") as f:
                if f.read(8) != b"!<arch>\n":
                    inputs.add(path)
    return sorted(inputs)


def dpkg_package(path):
    for candidate in dict.fromkeys([path, os.path.realpath(path)]):
        result = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        for line in result.stdout.splitlines():
            packages, found = line.split(": ", 1) if ": " in line else ("", "")
            if found == candidate and not line.startswith("diversion by "):
                name = packages.split(",")[0].strip().split(":")[0]
                version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True,
                                         text=True).stdout
                return name, version
    return None, None


def property_of(component, name):
    return next((p["value"] for p in component.get("properties", []) if p["name"] == name), None)


def check_schema(text):
    error = JsonStrictValidator(SchemaVersion.V1_6).validate_str(text)
    if error is not None:
        # jsonschema's own error: its message and where, not the schema it quotes
        detail = getattr(error, "data", None)
        where = getattr(detail, "json_path", "")
        failed("the SBOM is not valid CycloneDX 1.6: %s%s" %
               (getattr(detail, "message", error), " (at %s)" % where if where else ""))


def check_link_inputs(document, log):
    components = document.get("components", [])
    purls = [PackageURL.from_string(c["purl"]) for c in components if "purl" in c]
    for path in link_inputs(log):
        package, version = dpkg_package(path)
        if package is None:
            failed("%s, which the link took objects from, belongs to no Debian package" % path)
        elif not any(p.type == "deb" and p.name == package and p.version == version for p in purls):
            failed("%s, which the link took objects from, is of Debian package %s %s, which no component's "
                   "purl names" % (path, package, version))
        elif not any(property_of(c, "bsi:component:filename") == os.path.basename(path)
                     for c in components):
            failed("%s, which the link took objects from, is no component of the SBOM" % path)


def check_notices(document, notices):
    # the notices name each package in a heading, and each file below it
    sections = re.split(r"^-+\nPackage ", notices, flags=re.M)
    by_package = {}
    for section in sections[1:]:
        heading, _, body = section.partition("\n")
        by_package[" ".join(heading.split()[:2])] = body
    for component in document.get("components", []):
        if "purl" not in component:
            continue  # a binary of the kit, whose notices check_kit reads
        purl = PackageURL.from_string(component["purl"])
        name = property_of(component, "bsi:component:filename") or component["name"]
        body = by_package.get("%s %s" % (purl.name, purl.version))
        if body is None:
            failed("the notices have no section for package %s %s, of component %s" %
                   (purl.name, purl.version, name))
        elif not re.search(r"^  %s  \(" % re.escape(name), body, flags=re.M):
            failed("the notices' section of %s %s does not name component %s" %
                   (purl.name, purl.version, name))


def check_product(document, exe):
    product = document.get("metadata", {}).get("component", {})
    hashes = {h["alg"]: h["content"] for h in product.get("hashes", [])}
    for alg, algorithm in (("SHA-512", "sha512"), ("SHA-256", "sha256")):
        if hashes.get(alg) != file_hash(exe, algorithm):
            failed("the product's %s in the SBOM (%s) is not that of %s" % (alg, hashes.get(alg), exe))


def vendor(exe):
    # the name from the executable's version block, the contact from the header it is
    # written from
    strings = {k.decode(): v.decode() for info in pefile.PE(exe).FileInfo[0] if info.Key == b"StringFileInfo"
               for table in info.StringTable for k, v in table.entries.items()}
    with open(os.path.join(TOP, "res", "version.h.in"), encoding="utf-8") as f:
        defined = dict(re.findall(r'^#define\s+(ZENTHA_\w+)\s+"([^"]*)"', f.read(), flags=re.M))
    return strings.get("CompanyName"), defined.get("ZENTHA_VENDOR_URL"), defined.get("ZENTHA_VENDOR_SECURITY_EMAIL")


def check_creator(document, exe):
    name, url, email = vendor(exe)
    if not (name and url and email):
        failed("the tree names no vendor with a web address and an address for security reports")
    metadata = document.get("metadata", {})
    for where, entity in (("the creator (metadata.manufacturer)", metadata.get("manufacturer")),
                          ("the supplier (metadata.supplier)", metadata.get("supplier")),
                          ("the product's supplier", metadata.get("component", {}).get("supplier"))):
        entity = entity or {}
        emails = [c.get("email") for c in entity.get("contact", [])]
        if entity.get("name") != name or url not in entity.get("url", []) or email not in emails:
            failed("%s is %s, not %s with %s and %s" % (where, json.dumps(entity), name, url, email))
    stamp = metadata.get("timestamp", "")
    try:
        when = datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00"))
        if when.utcoffset() is None:
            failed("the SBOM's time %s has no time zone" % stamp)
    except ValueError:
        failed("the SBOM has no time it was made (metadata.timestamp: %r)" % stamp)


def check_components(document, logs):
    # each component of a debian package, against the file of the links that its bom-ref
    # names (the kit's two libkernel32.a, of two architectures, share a file name)
    inputs = {os.path.normpath(path) for log in logs for path in link_inputs(log)}
    for component in document.get("components", []):
        if "purl" not in component:
            continue
        file_name = property_of(component, "bsi:component:filename")
        path = component.get("bom-ref", "").partition("#")[2]
        if path not in inputs or os.path.basename(path) != file_name:
            failed("component %s names no file the link took (bom-ref %r, bsi:component:filename %r)" %
                   (component.get("name"), component.get("bom-ref"), file_name))
            continue
        package, version = dpkg_package(path)
        with open(path, "rb") as f:
            archive = f.read(8) == b"!<arch>\n"
        hashes = {h["alg"]: h["content"] for h in component.get("hashes", [])}
        supplier = component.get("supplier", {})
        expected = [
            ("its name", component.get("name"), file_name),
            ("its version", component.get("version"), version),
            ("its SHA-512", hashes.get("SHA-512"), file_hash(path, "sha512")),
            ("its executable property", property_of(component, "bsi:component:executable"), "executable"),
            ("its archive property", property_of(component, "bsi:component:archive"),
             "archive" if archive else "no archive"),
            ("its structured property", property_of(component, "bsi:component:structured"),
             "structured" if archive else "unstructured"),
        ]
        for what, found, wanted in expected:
            if found != wanted:
                failed("component %s (%s): %s is %r, not %r" % (file_name, package, what, found, wanted))
        if not supplier.get("name") or not any(c.get("email") for c in supplier.get("contact", [])):
            failed("component %s names no supplier with a contact: %s" % (file_name, json.dumps(supplier)))
        expressions = [entry.get("expression") for entry in component.get("licenses", [])]
        if len(expressions) != 1 or not licence_ids(expressions[0]):
            failed("component %s has no licence expression (%s)" % (file_name, json.dumps(component.get("licenses"))))


def licence_ids(expression):
    # the licence and exception ids of an SPDX expression, which the SPDX list must know
    # unless they are LicenseRef-s; None if it is no such expression
    licensing = license_expression.get_spdx_licensing()
    info = licensing.validate(expression or "")
    if not expression or [s for s in info.invalid_symbols if not s.startswith("LicenseRef-")] or \
            (info.errors and not info.invalid_symbols):
        return None
    return set(licensing.license_keys(licensing.parse(expression, validate=False)))


def check_graph(document):
    # the product is the graph's root, each component a node of it, and the root reaches
    # every component; the composition says the list and the graph are complete
    root = document.get("metadata", {}).get("component", {}).get("bom-ref")
    refs = {c.get("bom-ref") for c in document.get("components", [])}
    edges = {d.get("ref"): d.get("dependsOn", []) for d in document.get("dependencies", [])}
    for ref in sorted(refs | {root}, key=str):
        if ref not in edges:
            failed("%s has no place in the dependency graph" % ref)
    for ref, targets in sorted(edges.items(), key=str):
        for target in targets:
            if target not in refs:
                failed("the dependency graph has %s depend on %s, which is no component" % (ref, target))
    reached, todo = set(), [root]
    while todo:
        ref = todo.pop()
        if ref not in reached:
            reached.add(ref)
            todo.extend(edges.get(ref, []))
    for ref in sorted(refs - reached, key=str):
        failed("the dependency graph does not reach %s from the product %s" % (ref, root))
    complete = [c for c in document.get("compositions", []) if c.get("aggregate") == "complete"
                and root in c.get("assemblies", []) and refs | {root} <= set(c.get("dependencies", []))]
    if not complete:
        failed("no composition says that the product's components and their dependencies are complete: %s" %
               json.dumps(document.get("compositions")))


def linker_tools(log):
    with open(log, encoding="utf-8", errors="replace") as f:
        match = re.search(r"^ld\.lld(-\d+)?: ", f.read(), flags=re.M)
    suffix = match.group(1) or "" if match else ""
    return "llvm-ar" + suffix, "llvm-dwarfdump" + suffix


def taken_members(log, archive):
    with open(log, encoding="utf-8", errors="replace") as f:
        return sorted(set(re.findall(r"^[^\s:]+: Loaded %s\(([^()]+)\) for " % re.escape(archive), f.read(),
                                     flags=re.M)))


def check_stanza_licences(document, log):
    # the licence of each stanza of Debian's copyright file that the sources of the taken
    # members fall under is in the component's licence
    ar, dwarfdump = linker_tools(log)
    by_name = {os.path.basename(path): path for path in link_inputs(log)}
    components = {property_of(c, "bsi:component:filename"): c for c in document.get("components", [])}
    for name, (folder, required) in sorted(STANZA_CHECKS.items()):
        component, path = components.get(name), by_name.get(name)
        if component is None or path is None:
            failed("the link took no %s, or the SBOM has no component of it" % name)
            continue
        package, _ = dpkg_package(path)
        with open("/usr/share/doc/%s/copyright" % package, encoding="utf-8") as f:
            copyright = Copyright(f)
        with tempfile.TemporaryDirectory() as scratch:
            members = taken_members(log, name)
            subprocess.run([ar, "x", path] + members, cwd=scratch, check=True)
            sources = set()
            for member in members:
                output = subprocess.run([dwarfdump, "--show-sources", os.path.join(scratch, member)],
                                        capture_output=True, text=True).stdout
                sources |= {line.strip() for line in output.splitlines() if folder in line}
        wanted = set()
        for source in sorted(sources):
            relative = source[source.index(folder):]
            stanza = copyright.find_files_paragraph(relative)
            if stanza is None:
                failed("no stanza of %s's copyright file covers %s" % (package, relative))
                continue
            for key in license_expression.Licensing().license_keys(stanza.license.synopsis):
                wanted.add(SPDX_IDS.get(key.lower(), "LicenseRef-" + key))
        if not required <= wanted:
            failed("the sources of the members of %s that the link took (%s) fall under stanzas of %s, not %s" %
                   (name, ", ".join(sorted(sources)) or "none", ", ".join(sorted(wanted)), ", ".join(sorted(required))))
        expression = (component.get("licenses") or [{}])[0].get("expression")
        given = licence_ids(expression) or set()
        if not wanted <= given:
            failed("component %s's licence %s lacks %s, the licence of stanzas its members' sources fall under" %
                   (name, expression, ", ".join(sorted(wanted - given))))


def check_kit(document, notices, binaries):
    # the kit is the root, its binaries its components, each with its hashes as released
    # and depending on exactly the files its own link took; the notices name each binary
    kit = document.get("metadata", {}).get("component", {})
    refs = {c.get("bom-ref"): c for c in document.get("components", [])}
    edges = {d.get("ref"): set(d.get("dependsOn", [])) for d in document.get("dependencies", [])}
    named = {property_of(c, "bsi:component:filename"): c for c in refs.values() if "purl" not in c}
    if set(named) != {name for name, _, _ in binaries}:
        failed("the kit's binaries in the SBOM are %s, not %s" % (sorted(named), [n for n, _, _ in binaries]))
    for name, log, binary in binaries:
        component = named.get(name)
        if component is None:
            continue
        hashes = {h["alg"]: h["content"] for h in component.get("hashes", [])}
        for alg, algorithm in (("SHA-512", "sha512"), ("SHA-256", "sha256")):
            if hashes.get(alg) != file_hash(binary, algorithm):
                failed("%s's %s in the SBOM (%s) is not that of %s" % (name, alg, hashes.get(alg), binary))
        if component.get("bom-ref") not in edges.get(kit.get("bom-ref"), set()):
            failed("the kit does not depend on %s" % name)
        taken = {ref.partition("#")[2] for ref in edges.get(component.get("bom-ref"), set())}
        if taken != {os.path.normpath(path) for path in link_inputs(log)}:
            failed("%s depends on %s, not on what its link took: %s" %
                   (name, sorted(taken), sorted(link_inputs(log))))
        if not re.search(r"^  %s  \(" % re.escape(name), notices, flags=re.M):
            failed("the notices do not name the kit's %s" % name)


def read_bill(sbom, notices):
    """The sbom, checked against its schema, and the notices' text."""
    with open(sbom, encoding="utf-8") as f:
        text = f.read()
    with open(notices, encoding="utf-8") as f:
        notices_text = f.read()
    document = json.loads(text)
    check_schema(text)
    return document, notices_text


def main():
    if len(sys.argv) >= 8 and sys.argv[1] == "--kit" and (len(sys.argv) - 5) % 3 == 0:
        sbom, notices, exe = sys.argv[2:5]
        rest = sys.argv[5:]
        binaries = [tuple(rest[i:i + 3]) for i in range(0, len(rest), 3)]
        document, notices_text = read_bill(sbom, notices)
        for _, log, _ in binaries:
            check_link_inputs(document, log)
        check_notices(document, notices_text)
        check_creator(document, exe)
        check_components(document, [log for _, log, _ in binaries])
        check_graph(document)
        check_kit(document, notices_text, binaries)
        sys.exit(1 if FAILURES else 0)
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sbom, notices, log, exe = sys.argv[1:]
    document, notices_text = read_bill(sbom, notices)
    check_link_inputs(document, log)
    check_notices(document, notices_text)
    check_product(document, exe)
    check_creator(document, exe)
    check_components(document, [log])
    check_graph(document)
    check_stanza_licences(document, log)
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
