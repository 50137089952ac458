#!/usr/bin/python3
"""Lets the Wine prefixes of one clone share the copies of Wine's own programs and DLLs.

    wine-share.py link PREFIX POOL     a new prefix's copies become links to the pool's
    wine-share.py prune POOL           the pool's files that no prefix links to go

A prefix holds a copy of every program and DLL of Wine's (some 600 MB of its 700 MB, twice
that with Wine's 32-bit half); the copies are the same bytes in every prefix of one Wine.
Only files that carry Wine's own mark are shared, and only when their bytes are the pool's:
programs never write them, and Wine writes them anew only when it is upgraded, a prefix at
a time. Where a prefix and the pool are on two file systems, nothing is shared.
"""
import errno
import filecmp
import os
import sys
from pathlib import Path

# where Wine writes the mark in the dos header of each of its own programs and DLLs
MARK = b"Wine builtin DLL"
MARK_AT = 0x40
FOLDERS = ("drive_c/windows/system32", "drive_c/windows/syswow64")


def wines_own(path: Path) -> bool:
    try:
        with open(path, "rb") as file:
            head = file.read(MARK_AT + len(MARK))
    except OSError:
        return False
    return head[:2] == b"MZ" and head[MARK_AT:] == MARK


def link(prefix: Path, pool: Path) -> int:
    """The bytes now shared with the pool."""
    shared = 0
    for folder in FOLDERS:
        for path in sorted((prefix / folder).rglob("*")):
            if path.is_symlink() or not path.is_file() or not wines_own(path):
                continue
            pooled = pool / folder / path.relative_to(prefix / folder)
            try:
                pooled.parent.mkdir(parents=True, exist_ok=True)
                if not pooled.exists():
                    # the first prefix's copy becomes the pool's
                    os.link(path, pooled)
                    continue
                if os.path.samefile(path, pooled) or not filecmp.cmp(path, pooled, shallow=False):
                    continue
                # in place at once: a link beside it, renamed over the copy
                beside = path.with_name(path.name + ".shared")
                os.link(pooled, beside)
                os.replace(beside, path)
                shared += path.stat().st_size
            except OSError as error:
                if error.errno == errno.EXDEV:
                    return shared
                # a pool file that a prune took meanwhile, or one another prefix just
                # added: this prefix keeps its own copy
                continue
    return shared


def prune(pool: Path) -> None:
    if not pool.is_dir():
        return
    for path in sorted(pool.rglob("*"), reverse=True):
        try:
            if path.is_dir() and not path.is_symlink():
                path.rmdir()
            elif path.stat().st_nlink == 1:
                path.unlink()
        except OSError:
            continue
    try:
        pool.rmdir()
    except OSError:
        pass


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "link":
        link(Path(sys.argv[2]), Path(sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[1] == "prune":
        prune(Path(sys.argv[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
