"""The bill of materials, CycloneDX 1.6 JSON, written with python3-cyclonedx-lib."""
# the bill of materials, CycloneDX 1.6 JSON, written with python3-cyclonedx-lib: the product,
# a component for each archive or object the link took, what depends on what, and the tools
# that made the document.  a package of several binaries (the update kit) is the product,
# each binary a component of it that depends on what its own link took
import datetime
import importlib
import importlib.util
import json
import re
import uuid
from collections.abc import Mapping

import packages
from common import SCRIPT, fail
from component import Component as BillComponent
from packages import Package
from product import PRODUCT_FILE, Product

# serial numbers are name-based uuids in a namespace of this project's own
SERIAL_NAMESPACE = uuid.UUID("6f1b2a7e-3c55-4e0b-9d3a-2a61c0e4b8d1")
# the libraries the bill is made with, named among its tools
LIBRARIES = ["python3-cyclonedx-lib", "python3-debian", "python3-license-expression"]


def build_sbom(product: Product, components: list[BillComponent], depends: Mapping[str, set[str]],
               tool_packages: list[str]) -> str:
    if importlib.util.find_spec("cyclonedx") is None:
        fail("python3-cyclonedx-lib is not installed (Debian 13 or later has it)")
    from cyclonedx.model import AttachedText, HashAlgorithm, HashType, Property, XsUri
    from cyclonedx.model.bom import Bom, BomMetaData
    from cyclonedx.model.bom_ref import BomRef
    from cyclonedx.model.component import Component, ComponentType
    from cyclonedx.model.contact import OrganizationalContact, OrganizationalEntity
    from cyclonedx.model.license import DisjunctiveLicense, LicenseAcknowledgement, LicenseExpression
    from cyclonedx.model.lifecycle import LifecyclePhase, PredefinedLifecycle
    from cyclonedx.model.tool import ToolRepository
    from cyclonedx.output.json import JsonV1Dot6
    from packageurl import PackageURL

    # each name from the module that defines it: a module's own imports are no promise, and
    # once the library carries type hints its names elsewhere fail mypy.  the evidence got a
    # module of its own in the library's 10.2 (Debian 13 has 9.1, unstable 11.12)
    evidence_module = "cyclonedx.model.component_evidence"
    if importlib.util.find_spec(evidence_module) is None:
        evidence_module = "cyclonedx.model.component"
    ComponentEvidence = importlib.import_module(evidence_module).ComponentEvidence

    def vendor() -> OrganizationalEntity:
        return OrganizationalEntity(name=product.vendor.name, urls=[XsUri(product.vendor.url)],
                                    contacts=[OrganizationalContact(email=product.vendor.email)])

    def file_properties(name: str, executable: str, archive: str, structured: str) -> list[Property]:
        return [Property(name="bsi:component:filename", value=name),
                Property(name="bsi:component:executable", value=executable),
                Property(name="bsi:component:archive", value=archive),
                Property(name="bsi:component:structured", value=structured)]

    def purl(package: Package) -> PackageURL:
        return PackageURL(type="deb", namespace="debian", name=package.name, version=package.version,
                          qualifiers={"arch": package.arch})

    product_ref = "%s@%s" % (product.file, product.version)
    if product.binaries:
        # the package: its binaries are its parts, and it is their archive
        main = Component(
            type=ComponentType.LIBRARY, bom_ref=BomRef(product_ref), name=product.name,
            version=product.version, description="%s: %s" % (product.file, ", ".join(
                b.file for b in product.binaries)) + ", signed, with what an installer includes",
            supplier=vendor(), manufacturer=vendor(),
            properties=file_properties(product.file, "non-executable", "archive", "structured"))
    else:
        main = Component(
            type=ComponentType.APPLICATION, bom_ref=BomRef(product_ref), name=product.name,
            version=product.version, description="%s, the launcher and tray agent, signed" % product.file,
            supplier=vendor(), manufacturer=vendor(),
            hashes=[HashType(alg=HashAlgorithm.SHA_512, content=product.sha512 or ""),
                    HashType(alg=HashAlgorithm.SHA_256, content=product.sha256 or "")],
            # a statically linked program keeps nothing of its parts' own structure
            properties=file_properties(product.file, "executable", "no archive", "unstructured"))
    binaries = {}
    for binary in product.binaries:
        binaries["%s@%s" % (binary.file, product.version)] = Component(
            type=ComponentType.LIBRARY if binary.library else ComponentType.APPLICATION,
            bom_ref=BomRef("%s@%s" % (binary.file, product.version)), name=binary.file,
            version=product.version, description=binary.description, supplier=vendor(), manufacturer=vendor(),
            hashes=[HashType(alg=HashAlgorithm.SHA_512, content=binary.sha512),
                    HashType(alg=HashAlgorithm.SHA_256, content=binary.sha256)],
            properties=file_properties(binary.file, "executable", "no archive", "unstructured"))

    libraries = {}
    for component in components:
        package = component.package
        maintainer = re.match(r"^(.*?)\s*<([^>]*)>\s*$", package.maintainer)
        supplier = OrganizationalEntity(
            name="Debian",
            contacts=[OrganizationalContact(name=maintainer.group(1), email=maintainer.group(2))
                      if maintainer else OrganizationalContact(name=package.maintainer)])
        upstream = component.upstream
        evidence = sorted(set(component.evidence))
        taken = ("the object itself" if component.members is None else
                 "%d of its members" % len(component.members) +
                 (" (%d of them import stubs)" % len(component.stubs) if component.stubs else ""))
        libraries[component.ref] = Component(
            type=ComponentType.LIBRARY, bom_ref=BomRef(component.ref), name=component.file,
            version=package.version,
            description="%s of Debian package %s%s: the link took %s" % (
                component.path, package.name,
                " (from the source tree's %s)" % ", ".join(component.trees) if component.trees else "",
                taken),
            supplier=supplier,
            manufacturer=OrganizationalEntity(name=upstream.name, urls=[XsUri(upstream.url)] if upstream.url else None)
            if upstream.name else None,
            purl=purl(package),
            hashes=[HashType(alg=HashAlgorithm.SHA_512, content=component.sha512)],
            licenses=[LicenseExpression(component.licence, acknowledgement=LicenseAcknowledgement.CONCLUDED)],
            copyright="\n".join(sorted(set(component.copyright))) or None,
            evidence=ComponentEvidence(licenses=[DisjunctiveLicense(name=name, text=AttachedText(content=text))
                                                 for name, text in evidence if text]) if evidence else None,
            # an archive keeps its members' names; an object is one part
            properties=file_properties(component.file, "executable",
                                       "no archive" if component.members is None else "archive",
                                       "unstructured" if component.members is None else "structured"))

    # the tools that made the document: the bill, the libraries it is made with, and the
    # package of the llvm tools that read the objects
    tools = [Component(type=ComponentType.APPLICATION, bom_ref=BomRef("tool:" + SCRIPT), name=SCRIPT,
                       version=product.version, supplier=vendor())]
    for name in sorted(set(LIBRARIES) | set(tool_packages)):
        installed = packages.dpkg_package(name)
        tools.append(Component(type=ComponentType.APPLICATION if name in tool_packages else ComponentType.LIBRARY,
                               bom_ref=BomRef("tool:" + name), name=name, version=installed.version,
                               purl=purl(installed)))
    # the serial number names this document: the product, the time and what the link took
    identity = "\n".join([product.version, str(product.epoch), product.sha512 or product.file] +
                          sorted("%s %s" % (b.file, b.sha512) for b in product.binaries) +
                          sorted("%s %s" % (c.ref, c.sha512) for c in components))
    bom = Bom(
        serial_number=uuid.uuid5(SERIAL_NAMESPACE, identity),
        metadata=BomMetaData(
            timestamp=datetime.datetime.fromtimestamp(product.epoch, datetime.timezone.utc),
            lifecycles=[PredefinedLifecycle(LifecyclePhase.BUILD)], component=main,
            manufacturer=vendor(), supplier=vendor(), tools=ToolRepository(components=tools)),
        components=list(binaries.values()) + list(libraries.values()))
    if product.binaries:
        bom.register_dependency(main, binaries.values())
        by_path = {c.path: c.ref for c in components}
        for binary in product.binaries:
            bom.register_dependency(binaries["%s@%s" % (binary.file, product.version)],
                                    [libraries[by_path[path]] for path in sorted(binary.taken)])
    else:
        bom.register_dependency(main, libraries.values())
    for ref, library in libraries.items():
        bom.register_dependency(library, [libraries[r] for r in sorted(depends[ref])])
    document = json.loads(JsonV1Dot6(bom).output_as_string())
    # the library has no model of compositions: the one that says this list and its
    # dependencies are complete goes in after it has written the rest
    refs = sorted(binaries) + sorted(libraries)
    document["compositions"] = [{"aggregate": "complete", "assemblies": [product_ref] + sorted(binaries),
                                 "dependencies": [product_ref] + refs}]
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"
