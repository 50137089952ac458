"""A component of the bill: a file the link took objects from, the record that the bill's steps fill in turn."""
# a component is an archive the link loaded members of, or an object it read whole.  the
# bill's entry makes it of the link and of dpkg; each step after adds what it finds, with
# dataclasses.replace: the files read (the members taken out), the origins of their code
# and the licence of all (origins.component_licences), who made it and the lines and texts
# that credit it (origins.component_credits).  sbom.py and notices.py read it whole.  an
# origin says where code comes from; its kinds are in origins.py
import abc
import os
from collections.abc import Mapping
from dataclasses import dataclass, field

from packages import Package, Upstream


@dataclass(frozen=True, order=True)
class Source:
    """A source that code was compiled from: its path in its package's source tree (None
    for one outside it, such as a compiler's header), and its path as the code names it."""
    tree: str | None
    named: str


@dataclass(frozen=True)
class Use:
    """What an origin covers of a component: one of its members (None: the object itself),
    by one of its sources (None: the member as a whole, as an import stub or by a table)."""
    member: str | None
    source: Source | None


@dataclass(frozen=True)
class Origin(abc.ABC):
    """Where code comes from, by what gives its terms.  Each kind is a class of its own, which
    says all that the bill needs of it: its licence, its title in messages, its place among
    a package's terms in the notices, and its part of them."""
    package: str

    @abc.abstractmethod
    def licence(self) -> str:
        """Its terms, as an SPDX expression."""

    @abc.abstractmethod
    def title(self) -> str:
        """What it is called in a message."""

    @abc.abstractmethod
    def place(self) -> tuple[int, int, str]:
        """Where it goes among its package's terms in the notices: kind by kind, then in order."""

    @abc.abstractmethod
    def notice(self, covers: list[str], sources: list[Source]) -> list[str]:
        """Its lines in the notices, given the lines that say what of the link it covers and
        the sources it covers them by."""


@dataclass(frozen=True)
class Component:
    """A file the link took objects from: an archive (members, the names of those taken) or
    an object (members None), of an installed Debian package.  The fields after sha512 are
    added by the steps after the first."""
    path: str
    members: tuple[str, ...] | None
    package: Package
    sha512: str
    # the files read: each member taken out of the archive, or the object itself
    files: tuple[str, ...] = ()
    # where its code comes from, and what of it each origin covers
    uses: Mapping[Origin, tuple[Use, ...]] = field(default_factory=dict)
    # the members that are import stubs, the folders of the source tree it was built from,
    # and the licence of all its origins together
    stubs: tuple[str | None, ...] = ()
    trees: tuple[str, ...] = ()
    licence: str = ""
    # who made it, the copyright lines of the stanzas it falls under, and the text of each
    # licence of theirs that has no SPDX id (its LicenseRef- and its text)
    upstream: Upstream = Upstream(name=None, url=None)
    copyright: tuple[str, ...] = ()
    evidence: tuple[tuple[str, str], ...] = ()

    @property
    def file(self) -> str:
        return os.path.basename(self.path)

    @property
    def ref(self) -> str:
        # its bom-ref: the package's purl, and the file's path
        return "pkg:deb/debian/%s@%s?arch=%s#%s" % (self.package.name, self.package.version, self.package.arch,
                                                    self.path)
