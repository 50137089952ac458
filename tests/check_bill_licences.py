#!/usr/bin/python3
"""The licence logic of the release's bill (tools/release/bill), on copyright files and
expressions written here: which stanza a member's sources fall under, what the component's
licence then is, what it asks of a binary, and where the bill stops for a person to read.
Needs python3-debian and python3-license-expression."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "release", "bill"))
import licences  # noqa: E402
import origins  # noqa: E402
import packages  # noqa: E402
from common import BillError  # noqa: E402
from component import Component  # noqa: E402

# a made-up package's source tree: a general stanza, then narrower ones; DEP-5 has the last
# stanza that matches win
WIDGET = """\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: widget

Files: *
Copyright: 2020 Ann Example
License: Expat

Files: src/* include/*.h
Copyright: 2021 Bob Example
License: BSD-3-clause

Files: src/legacy/*
Copyright: 1999 Carol Example
License: public-domain

Files: src/gen/*.c src/gen/*.sh
Copyright: 2022 Dan Example
License: GPL-3+ with GCC-exception-3.1 exception

Files: src/alt/*
Copyright: 2023 Eve Example
License: Apache-2.0 or BSL-1.0

Files: src/dual/*
Copyright: 2023 Eve Example
License: Apache-2.0 or Expat

Files: src/odd/*
Copyright: 2024 Fay Example
License: Frobnicate-1.0

Files: src/copyleft/*
Copyright: 2024 Gus Example
License: GPL-2+

Files: src/bad/*
Copyright: 2024 Hal Example
License: GPL-2+ with No-Such exception

License: Expat
 Permission is hereby granted, for the tests.

License: public-domain
 Given away, for the tests.
"""

FREE_TEXT = """\
This package was put together by someone, and its licence is told here in prose:
you may do as you please with it, or so this file says.
"""


class LicenceLogic(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="bill-licences-")
        for package, text in (("widget", WIDGET), ("prose-only", FREE_TEXT)):
            os.makedirs(os.path.join(cls.folder.name, package))
            with open(os.path.join(cls.folder.name, package, "copyright"), "w", encoding="utf-8") as f:
                f.write(text)
        packages.COPYRIGHT_DIR = cls.folder.name
        packages.COPYRIGHTS.clear()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def licence_of(self, sources, package="widget"):
        # a component of one member whose debug information names these sources
        component = Component(path="/nowhere/libwidget.a", members=("w.o",), sha512="", files=("/nowhere/w.o",),
                              package=packages.Package(name=package, version="1.0", arch="all", maintainer="Ann"))
        licensed = origins.component_licences(
            component, {"/nowhere/w.o": (["/build/widget-1.0/" + s for s in sources], False)}, set())
        return licensed.licence, licences.binary_terms(licensed.licence, "the test")

    def test_licence_of_a_member_by_its_sources(self):
        rows = [
            # the last stanza that matches wins, over the general one and over a broader one
            (["src/a.c"], "BSD-3-Clause", "notice"),
            (["src/legacy/old.c"], "LicenseRef-public-domain", "none"),
            (["include/w.h"], "BSD-3-Clause", "notice"),
            # each of a stanza's patterns matches the whole path, not the path's start
            (["include/w.hpp"], "MIT", "notice"),
            (["src/gen/table.cpp"], "BSD-3-Clause", "notice"),
            # an exception, written as DEP-5 writes it, and what it lifts
            (["src/gen/table.c"], "GPL-3.0-or-later WITH GCC-exception-3.1", "none"),
            # of a choice, the lighter terms
            (["src/alt/x.c"], "Apache-2.0 OR BSL-1.0", "none"),
            (["src/dual/x.c"], "Apache-2.0 OR MIT", "notice"),
            # a member whose sources fall under two stanzas has the licences of both
            (["src/a.c", "src/legacy/old.c"], "BSD-3-Clause AND LicenseRef-public-domain", "notice"),
            (["src/alt/x.c", "src/legacy/old.c"], "(Apache-2.0 OR BSL-1.0) AND LicenseRef-public-domain", "none"),
            (["include/w.hpp", "src/a.c", "src/gen/table.c"],
             "BSD-3-Clause AND GPL-3.0-or-later WITH GCC-exception-3.1 AND MIT", "notice"),
        ]
        for sources, licence, terms in rows:
            with self.subTest(sources=sources):
                self.assertEqual(self.licence_of(sources), (licence, terms))

    def test_where_it_stops_for_a_person_to_read(self):
        # what the message must name: what to read, and where the answer goes
        rows = [
            (["src/odd/x.c"], ["libwidget.a", "LicenseRef-Frobnicate-1.0", "read its terms", "BINARY_TERMS"]),
            # a licence that asks more than a notice, without the exception that lifts it
            (["src/a.c", "src/copyleft/x.c"], ["GPL-2.0-or-later", "read its terms", "BINARY_TERMS"]),
            # an exception that the SPDX list does not know
            (["src/bad/x.c"], ["No-Such", "not an SPDX expression"]),
        ]
        for sources, words in rows:
            with self.subTest(sources=sources):
                with self.assertRaises(BillError) as raised:
                    self.licence_of(sources)
                for word in words:
                    self.assertIn(word, str(raised.exception))
        with self.assertRaises(BillError) as raised:
            self.licence_of([], package="prose-only")
        for word in ("not machine-readable", os.path.join(self.folder.name, "prose-only", "copyright"),
                     "licences.py"):
            self.assertIn(word, str(raised.exception))

    def test_what_an_expression_asks_of_a_binary(self):
        rows = [
            ("MIT", "notice"),
            ("BSL-1.0 AND Zlib", "none"),
            ("BSL-1.0 AND MIT", "notice"),
            ("MIT OR BSL-1.0", "none"),
            ("(Apache-2.0 OR BSL-1.0) AND GPL-3.0-or-later WITH GCC-exception-3.1", "none"),
            ("(Apache-2.0 OR MIT) AND GPL-3.0-or-later WITH GCC-exception-3.1", "notice"),
        ]
        for expression, terms in rows:
            with self.subTest(expression=expression):
                self.assertEqual(licences.binary_terms(expression, "the test"), terms)
        for expression in ("GPL-3.0-or-later", "GPL-3.0-or-later WITH Autoconf-exception-3.0", "MIT AND"):
            with self.subTest(expression=expression):
                self.assertRaises(BillError, licences.binary_terms, expression, "the test")

    def test_debian_names_as_spdx(self):
        rows = [
            ("Expat", "MIT"),
            ("GPL-2+ with GCC-exception-2.0 exception", "GPL-2.0-or-later WITH GCC-exception-2.0"),
            ("(Apache-2.0 or BSL-1.0) and zpl-2.1", "(Apache-2.0 OR BSL-1.0) AND ZPL-2.1"),
            ("public-domain and Keith_Marshall", "LicenseRef-public-domain AND LicenseRef-Keith-Marshall"),
        ]
        for debian, spdx in rows:
            with self.subTest(debian=debian):
                self.assertEqual(licences.spdx_expression(debian), spdx)


if __name__ == "__main__":
    unittest.main()
