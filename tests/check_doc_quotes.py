"""a code block of a guide that says it is quoted from a file of the tree is that file's own
text, so that what a guide shows is code that the build compiles and a test runs:

    <!-- quoted from updater/example/update_host.c -->
    ```c
    ...
    ```

    check_doc_quotes.py SOURCE_ROOT
"""
import pathlib
import re
import sys

from markdown_it import MarkdownIt

MARK = re.compile(r"<!--\s*quoted from (\S+)\s*-->")


def quotes(guide):
    tokens = MarkdownIt("commonmark").parse(guide.read_text(encoding="utf-8"))
    for mark, block in zip(tokens, tokens[1:]):
        found = MARK.fullmatch(mark.content.strip()) if mark.type == "html_block" else None
        if found:
            yield found.group(1), block, mark.map[0] + 1


def main():
    root = pathlib.Path(sys.argv[1])
    faults, checked = [], 0
    for guide in sorted([root / "README.md", *(root / "docs").glob("*.md")]):
        for source, block, line in quotes(guide):
            where = f"{guide.relative_to(root)}:{line}"
            path = root / source
            if block.type != "fence":
                faults.append(f"{where}: no code block follows the mark of {source}")
            elif not path.is_file():
                faults.append(f"{where}: {source} is not a file of the tree")
            elif block.content not in path.read_text(encoding="utf-8"):
                faults.append(f"{where}: the block is not the text of {source} as it stands")
            checked += 1
    if faults:
        sys.exit("\n".join(faults))
    if checked == 0:
        sys.exit("no guide quotes a file of the tree, so this shows nothing")
    print(f"{checked} quoted blocks, each the text of its file")


if __name__ == "__main__":
    main()
