"""The product and its vendor: the product's name and its vendor's name and contact, as the tree gives them."""
# the product and its vendor, as records: the product's name from the executable's version
# block, the vendor's name and contact from the header beside it, which the version block
# takes its company name from
import os
import re
from dataclasses import dataclass

from common import TOP, fail

RC_FILE = os.path.join(TOP, "res", "zenthaHost.rc")
VERSION_HEADER = os.path.join(TOP, "res", "version.h.in")
PRODUCT_FILE = "zenthaHost.exe"


@dataclass(frozen=True)
class Vendor:
    """Who makes the product: the sbom's creator and supplier."""
    name: str
    url: str
    email: str


@dataclass(frozen=True)
class Binary:
    """A binary of a package of several (the update kit's): its path in the package, what it
    is, its hashes as released, and the files outside the build that its link took objects from."""
    file: str
    description: str
    sha512: str
    sha256: str
    taken: tuple[str, ...]

    @property
    def library(self) -> bool:
        return self.file.lower().endswith(".dll")


@dataclass(frozen=True)
class Product:
    """What the bill is of: the executable (file, the host's), or a package of binaries
    (file the package's name, binaries its binaries, and no hashes of its own, which the
    package's SHA256SUMS gives); its name, version, time (the commit's) and hashes."""
    name: str
    version: str
    epoch: int
    vendor: Vendor
    sha512: str | None
    sha256: str | None
    file: str = PRODUCT_FILE
    binaries: tuple[Binary, ...] = ()


def product_name() -> str:
    with open(RC_FILE, encoding="utf-8") as f:
        match = re.search(r'VALUE\s+"ProductName",\s*"([^"]*)"', f.read())
    if not match:
        fail("%s has no ProductName" % RC_FILE)
    return match.group(1)


def vendor() -> Vendor:
    # the name, the web address and the address for security reports: each release's
    # sbom names its creator and supplier with them
    with open(VERSION_HEADER, encoding="utf-8") as f:
        defined = dict(re.findall(r'^#define\s+(ZENTHA_\w+)\s+"([^"]*)"', f.read(), flags=re.M))
    name = defined.get("ZENTHA_COMPANY_NAME", "").strip()
    url = defined.get("ZENTHA_VENDOR_URL", "").strip()
    email = defined.get("ZENTHA_VENDOR_SECURITY_EMAIL", "").strip()
    wanted = []
    if not name:
        wanted.append("ZENTHA_COMPANY_NAME (the vendor's name)")
    if not re.match(r"^https://[^\s/]+\.[^\s/]+", url):
        wanted.append("ZENTHA_VENDOR_URL (its web address, https://...)")
    if not re.match(r"^[^\s@]+@[^\s@]+\.[^\s@]+$", email):
        wanted.append("ZENTHA_VENDOR_SECURITY_EMAIL (its address for security reports)")
    if wanted:
        fail("the sbom names its creator and supplier with the vendor's contact: define %s in %s" %
             (" and ".join(wanted), os.path.relpath(VERSION_HEADER, TOP)))
    return Vendor(name=name, url=url, email=email)
