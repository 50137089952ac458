#!/usr/bin/python3
"""Checks that the README and the guides name only paths of the tree that are there.

check_doc_paths.py [top of the tree]; by default the folder above this script's.

The documents: README.md at the top of the tree and every *.md under docs/, read as
CommonMark with tables (markdown-it), as the rendered page reads them: what lies in an HTML
block is not read.

A path in backticks: the text in backticks is every inline code span and every line of a
code block (fenced or indented). That text is split at white space; each piece loses the
quotes, brackets and , ; : at either end and a . ! ? at its end, and where it holds a "="
(--obj=x, NAME=x) the part after the last "=" is taken instead. A piece is a path of the
tree when its first component (up to the first "/") is one of TOP below, the entries at the
top of the tree that the documents may name; it must then exist, relative to the top of the
tree ("x/" a folder). Nothing else is a path of the tree: build outputs (build/...,
build-clang/...), the googletest sources a Windows build clones (external/...), absolute and
Windows paths, and bare file names such as zenthaHost.exe, which name what a build or an
installation holds. A component that is a placeholder (<name>) or holds a glob (*) stands
for any name that matches, and at least one entry must match it.

A relative link: every link or image outside code, [text](target), ![alt](target),
[text][label], and every definition [label]: target, whose target has no scheme (https:,
mailto:). The target, less its "#fragment", is taken relative to the document's folder and
must exist inside the tree; a "#fragment" must name a heading of the target document as the
rendered page anchors it (lowercase, punctuation other than - and _ dropped, spaces as "-",
"-1" after a second heading of the same text). A link that is only "#fragment" names a
heading of its own document.

Each failure is printed as "document:line: what", and the check exits 1.
"""
import re
import sys
from pathlib import Path
from urllib.parse import unquote

from markdown_it import MarkdownIt
from mdit_py_plugins.anchors import anchors_plugin

TOP = ("src", "tests", "tools", "cmake", "res", "bench", "docs", ".ci",
       "CMakeLists.txt", "CMakePresets.json", "README.md", ".clang-tidy", ".gitignore")

SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


# the plugin's own slugs are the rendered page's; by default it anchors only two levels
MARKDOWN = MarkdownIt("commonmark").enable("table")
anchors_plugin(MARKDOWN, min_level=1, max_level=6)


def parse(document):
    env = {}
    return MARKDOWN.parse(document.read_text(encoding="utf-8"), env), env


def candidates(text):
    """The pieces of backticked text that could be paths."""
    for piece in text.split():
        token = piece.strip("\"'()[]{},;:").rstrip(".!?").strip("\"'()[]{},;:")
        if "=" in token:
            token = token.rsplit("=", 1)[1]
        if token:
            yield token


def code_and_links(tokens):
    """What a document shows as code and what it links to: ("code", line, text) for each
    line of a code block and each code span, ("link", line, target) for each link."""
    for token in tokens:
        if token.type in ("fence", "code_block"):
            first = token.map[0] + (2 if token.type == "fence" else 1)
            for number, line in enumerate(token.content.splitlines(), first):
                yield "code", number, line
        if token.type != "inline":
            continue
        # the tokens hold no place of their own; the inline's source does, and a code span
        # in it is found again by its text, whose line breaks the span made into spaces
        source, at = token.content, 0

        def line(offset):
            return token.map[0] + 1 + source.count("\n", 0, offset)

        for child in token.children:
            if child.type in ("softbreak", "hardbreak"):
                at = source.find("\n", at) + 1
            elif child.type == "code_inline":
                text = r"[ \n]".join(map(re.escape, child.content.split(" ")))
                span = re.compile(f"{child.markup} ?({text}) ?{child.markup}").search(source, at)
                offset = span.start(1)
                for piece in span.group(1).split("\n"):
                    yield "code", line(offset), piece
                    offset += len(piece) + 1
                at = span.end()
            elif child.type == "link_open":
                yield "link", line(at), child.attrGet("href")
            elif child.type == "image":
                yield "link", line(at), child.attrGet("src")


def definitions(env):
    """Every [label]: target, used or not, each with its line."""
    for definition in list(env.get("references", {}).values()) + env.get("duplicate_refs", []):
        yield definition["map"][0] + 1, definition["href"]


def component_pattern(component):
    if "<" in component or "*" in component:
        return re.sub(r"<[^>]*>", "*", component)
    return None


def tree_path_missing(top, token):
    """None when the token is no path of the tree or is there, else what is wrong."""
    if token.split("/", 1)[0] not in TOP:
        return None
    folder_only = token.endswith("/")
    found = [top]
    for component in [part for part in token.split("/") if part]:
        pattern = component_pattern(component)
        if component == "..":
            return f"`{token}` leaves the tree"
        if pattern is None:
            found = [base / component for base in found if (base / component).exists()]
        else:
            found = [entry for base in found if base.is_dir() for entry in base.glob(pattern)]
        if not found:
            return f"`{token}` names no entry of the tree"
    if folder_only and not any(entry.is_dir() for entry in found):
        return f"`{token}` names no folder of the tree"
    return None


def anchors(document):
    """The anchors of a document's headings, as the rendered page makes them."""
    tokens, _ = parse(document)
    return {token.attrGet("id") for token in tokens if token.type == "heading_open"}


def link_missing(top, document, target):
    if SCHEME.match(target):
        return None
    # the parser hands the target on percent-encoded, as a page's link carries it
    path, _, fragment = (unquote(part) for part in target.partition("#"))
    target = unquote(target)
    linked = (document.parent / path).resolve() if path else document.resolve()
    try:
        linked.relative_to(top.resolve())
    except ValueError:
        return f"link ({target}) leaves the tree"
    if not linked.exists():
        return f"link ({target}) names no entry of the tree"
    if fragment and (linked.suffix != ".md" or fragment not in anchors(linked)):
        return f"link ({target}) names no heading \"#{fragment}\" of {linked.name}"
    return None


def check(top, document):
    """The failures of one document, and how many paths and links it names."""
    name = document.relative_to(top).as_posix()
    failures, paths, links = [], 0, 0
    tokens, env = parse(document)
    for kind, number, text in code_and_links(tokens):
        if kind == "link":
            links += 1
            missing = link_missing(top, document, text)
            if missing:
                failures.append(f"{name}:{number}: {missing}")
            continue
        for token in candidates(text):
            if token.split("/", 1)[0] in TOP:
                paths += 1
            missing = tree_path_missing(top, token)
            if missing:
                failures.append(f"{name}:{number}: {missing}")
    for number, target in definitions(env):
        links += 1
        missing = link_missing(top, document, target)
        if missing:
            failures.append(f"{name}:{number}: {missing}")
    return failures, paths, links


def main():
    top = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    documents = [top / "README.md"] + sorted((top / "docs").rglob("*.md"))
    failures, paths, links = [], 0, 0
    for document in documents:
        if not document.is_file():
            failures.append(f"{document}: no such document")
            continue
        found, named, linked = check(top, document)
        failures += found
        paths += named
        links += linked
    for failure in failures:
        print(failure)
    print(f"{len(documents)} documents: {paths} paths of the tree in backticks, "
          f"{links} links; {len(failures)} not in the tree")
    # a parser that found nothing would pass for nothing
    if paths == 0 or links == 0:
        print("found no path or no link at all: the check itself is broken")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
