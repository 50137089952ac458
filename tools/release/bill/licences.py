"""Licences: SPDX expressions, what each licence asks of a binary, the tables of what free text says."""
# licences: debian's licence names as SPDX expressions, parsed, validated against the SPDX
# licence list and rendered by license-expression; what each licence asks of a program that
# carries the code in binary form; the tables of what debian's copyright files do not say in
# a form that can be read; and the licence texts that those tables' terms give
import functools
import os
import re
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

import license_expression

from common import SCRIPT, fail

COMMON_LICENSES = "/usr/share/common-licenses"

# debian's short licence names (DEP-5) and the SPDX ids they stand for; a name missing here
# becomes LicenseRef-<name>, with the text debian gives.  BSD-3-clause-Lockless is the
# three-clause BSD licence with the holder's name in its third clause, NetBSD's two-clause
# text is what SPDX now calls BSD-2-Clause
DEBIAN_TO_SPDX = {
    "apache-2.0": "Apache-2.0",
    "bsd-2-clause": "BSD-2-Clause",
    "bsd-2-clause-netbsd": "BSD-2-Clause",
    "bsd-3-clause": "BSD-3-Clause",
    "bsd-3-clause-lockless": "BSD-3-Clause",
    "bsl-1.0": "BSL-1.0",
    "expat": "MIT",
    "mit": "MIT",
    "gpl-2+": "GPL-2.0-or-later",
    "gpl-3+": "GPL-3.0-or-later",
    "isc": "ISC",
    "lgpl-2+": "LGPL-2.0-or-later",
    "lgpl-2.1+": "LGPL-2.1-or-later",
    "zlib": "Zlib",
    "zpl-2.1": "ZPL-2.1",
}

# what each licence asks of a program that carries the code in binary form: "notice" (its
# copyright notice, conditions and disclaimer go with the program) or "none".  a licence
# missing here stops the generation: copyleft terms, or terms nobody has read yet, need a
# person's decision before a release, not a line in a notices file
BINARY_TERMS = {
    "Apache-2.0": "notice",
    "BSD-2-Clause": "notice",
    "BSD-3-Clause": "notice",
    "BSL-1.0": "none",
    "ISC": "notice",
    "MIT": "notice",
    "Zlib": "none",
    "ZPL-2.1": "notice",
    "GPL-2.0-or-later WITH GCC-exception-2.0": "none",
    "GPL-2.0-or-later WITH GCC-exception-2.0-note": "none",
    "GPL-3.0-or-later WITH GCC-exception-3.1": "none",
    "LicenseRef-David-Gay": "notice",
    "LicenseRef-Keith-Marshall": "none",
    "LicenseRef-Lucent": "notice",
    "LicenseRef-Permissive-Sun": "notice",
    "LicenseRef-public-domain": "none",
}



@dataclass(frozen=True)
class FileTerms:
    """A file's own terms where they are not those debian's copyright file gives it: the
    licence, the sentence of the file that grants it (checked in the installed file before
    it is believed), and why."""
    licence: str
    sentence: str
    why: str


# files whose own licence terms are not those debian's copyright file gives them, keyed by
# the path in the source tree
FILE_TERMS = {
    "mingw-w64-headers/crt/stdarg.h": FileTerms(
        licence="GPL-2.0-or-later WITH GCC-exception-2.0-note",
        sentence="As a special exception, if you include this header file into source files "
                 "compiled by GCC, this header file does not by itself cause the resulting "
                 "executable to be covered by the GNU General Public License.",
        why="GCC's stdarg.h as mingw-w64 carries it; debian's copyright file gives it GPL-2+ "
            "and leaves out the header's own exception",
    ),
}

GCC_RUNTIME = "GPL-3.0-or-later WITH GCC-exception-3.1"
# the compiler's own headers, as the debug information of a package's members names them on
# the machine that built the package: gcc's, under its runtime library exception, which
# an installed copy of the same header must show
COMPILER_HEADER = re.compile(r"^/usr/lib/gcc/([^/]+)/[^/]+/(include|include-fixed)/(.+)$")
GCC_EXCEPTION_PHRASE = "GCC Runtime Library Exception"
GCC_RUNTIME_TEXT = (
    "libgcc and libstdc++ are licensed under the GNU General Public License, version 3 or later, "
    "with version 3.1 of the GCC Runtime Library Exception. The exception permits distributing a "
    "program that combines them with independent modules, compiled by an eligible compilation "
    "process, under terms of the distributor's choice; it asks for no notice. Its text, as "
    "Debian's copyright file gives it, follows for information.")


@dataclass(frozen=True)
class MemberTerms:
    """A member of a package with a free-text copyright file that carries code of other
    origin: its licence, what that code is, and the common licence whose text its terms
    ask for, where they do."""
    licence: str
    origin: str
    text: str | None = None


@dataclass(frozen=True)
class PackageTerms:
    """What a free-text copyright file says of its package's libraries: who made them and
    their licence, believed while the file holds every phrase of the evidence; and the
    members known to carry code of other origin."""
    upstream: str
    licence: str
    evidence: tuple[str, ...]
    members: Mapping[str, MemberTerms] = field(default_factory=dict)


# the packages whose copyright file is free text, not DEP-5.  the members of these packages
# carry no debug information to read sources from.  a package that is in neither form stops
# the generation
PACKAGE_LICENCES = {
    "g++-mingw-w64-x86-64-posix": PackageTerms(
        upstream="GCC, the GNU Compiler Collection (libstdc++)",
        licence=GCC_RUNTIME,
        evidence=("GCC RUNTIME LIBRARY EXCEPTION", "Version 3.1, 31 March 2009", " - libstdc++-v3"),
        members={
            "cp-demangle.o": MemberTerms(
                licence="GPL-2.0-or-later WITH GCC-exception-2.0",
                origin="libiberty's demangler (cp-demangle.c), under the GNU General Public "
                       "License, version 2 or later, with libiberty's linking exception: unlimited "
                       "permission to link it into other programs and to distribute those without "
                       "restriction coming from this file. It asks for no notice.",
            ),
            "floating_to_chars.o": MemberTerms(
                licence="(Apache-2.0 OR BSL-1.0) AND " + GCC_RUNTIME,
                origin="Ryu by Ulf Adams (floating-point to text), under Apache-2.0 or, at the "
                       "distributor's choice, the Boost Software License 1.0. It is distributed "
                       "here under BSL-1.0, which asks for no notice in machine-executable object "
                       "code.",
            ),
            "floating_from_chars.o": MemberTerms(
                licence="(Apache-2.0 OR MIT) AND " + GCC_RUNTIME,
                origin="fast_float by Daniel Lemire et al. (text to floating-point), under "
                       "Apache-2.0 or, at the distributor's choice, MIT. It is distributed here "
                       "under Apache-2.0, whose text follows.",
                text="Apache-2.0",
            ),
        },
    ),
    "gcc-mingw-w64-x86-64-posix": PackageTerms(
        upstream="GCC, the GNU Compiler Collection (libgcc)",
        licence=GCC_RUNTIME,
        evidence=("GCC RUNTIME LIBRARY EXCEPTION", "Version 3.1, 31 March 2009", " - libgcc ("),
    ),
}


@functools.lru_cache(maxsize=None)
def spdx() -> license_expression.Licensing:
    return license_expression.get_spdx_licensing()


def spdx_name(name: str) -> str:
    return DEBIAN_TO_SPDX.get(name.lower()) or "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", name)


def debian_expression(debian: str) -> license_expression.LicenseExpression:
    # debian writes "A and B", "A or B", "A with X" (DEP-5 also "A with X exception"):
    # SPDX's grammar, with names of its own
    text = re.sub(r"(?i)\b(with\s+\S+)\s+exception\b", r"\1", debian)
    try:
        return license_expression.Licensing().parse(text, validate=False)
    except license_expression.ExpressionError as error:
        fail("cannot read the licence %r: %s" % (debian, error))


def debian_names(debian: str) -> list[str]:
    # the licence and exception names, in the order they are written
    expression = debian_expression(debian)
    return [s.key for s in license_expression.Licensing().license_symbols(expression, decompose=True)]


def spdx_expression(debian: str) -> str:
    expression = debian_expression(debian)
    substitutes = {}
    for symbol in license_expression.Licensing().license_symbols(expression, decompose=False):
        if isinstance(symbol, license_expression.LicenseWithExceptionSymbol):
            substitutes[symbol] = license_expression.LicenseWithExceptionSymbol(
                license_expression.LicenseSymbol(spdx_name(symbol.license_symbol.key)),
                license_expression.LicenseSymbol(symbol.exception_symbol.key, is_exception=True))
        else:
            substitutes[symbol] = license_expression.LicenseSymbol(spdx_name(symbol.key))
    return str(parse(expression.subs(substitutes).render()).render())


def parse(expression: str) -> license_expression.LicenseExpression:
    # an expression of the SPDX licence list's ids and exceptions, and of LicenseRef-s; its
    # grammar is checked first (license-expression 30.1's validate() breaks on bad grammar)
    try:
        parsed = spdx().parse(expression, validate=False)
    except license_expression.ExpressionError as error:
        fail("cannot read the licence expression %r: %s" % (expression, error))
    info = spdx().validate(expression)
    unknown = [s for s in info.invalid_symbols if not s.startswith("LicenseRef-")]
    if unknown or (info.errors and not info.invalid_symbols):
        fail("the licence %r is not an SPDX expression of the licence list's ids (%s)" %
             (expression, "; ".join(info.errors)))
    return parsed


def binary_terms(expression: str, where: str) -> str:
    # "notice" or "none"; of alternatives the lighter is chosen
    def terms(node: Any) -> str:
        if isinstance(node, (license_expression.LicenseSymbol, license_expression.LicenseWithExceptionSymbol)):
            name = node.render("{symbol.key}")
            if name not in BINARY_TERMS:
                fail("%s is under %s, which this generator does not know to ask no more than a notice of "
                     "a binary distribution: read its terms and add it to BINARY_TERMS in %s" %
                     (where, name, SCRIPT + "/licences.py"))
            return BINARY_TERMS[name]
        values = [terms(child) for child in node.args]
        if isinstance(node, spdx().AND):
            return "notice" if "notice" in values else "none"
        return "none" if "none" in values else "notice"
    return terms(parse(expression))


def combined(expressions: Iterable[str]) -> str:
    # the licences of all the parts, each once, in a stable order
    parts = sorted(set(expressions))
    return str(license_expression.combine_expressions(parts, licensing=spdx(), unique=True).render())


def common_licence_text(name: str) -> str:
    # a licence's text as debian installs it, by its SPDX id
    path = os.path.join(COMMON_LICENSES, name)
    if not os.path.exists(path):
        fail("the text of %s, which a linked object's licence asks to be given, is not in %s" %
             (name, COMMON_LICENSES))
    with open(path, encoding="utf-8") as f:
        return f.read().rstrip("\n")


def gcc_runtime_exception(text: str, path: str) -> str:
    # the exception's text as a free-text copyright file (path) holds it
    start = text.find("GCC RUNTIME LIBRARY EXCEPTION")
    end = text.find("2. No Weakening of GCC Copyleft.", start)
    if start < 0 or end < 0:
        fail("%s does not hold the GCC Runtime Library Exception's text" % path)
    # the last clause's heading, then its paragraph
    end = text.find("\n\n", text.find("\n\n", end) + 2)
    return text[start:end if end > 0 else len(text)].strip("\n")
