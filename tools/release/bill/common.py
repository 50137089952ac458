"""What every step of the bill shares: how it stops, how it runs a tool, how it hashes a file, how it lays out text."""
# what every step of the bill shares: how it stops, how it runs a tool, how it hashes, and
# how the notices' lines are laid out
import hashlib
import os
import subprocess
from typing import NoReturn

# how the bill is named in its messages and among the sbom's tools
SCRIPT = "tools/release/bill"
TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))


class BillError(Exception):
    """A reason the bill cannot be made; its message says what to read or change."""


def fail(message: str) -> NoReturn:
    raise BillError(message)


def run(command: list[str], cwd: str | None = None) -> str:
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd)
    if result.returncode != 0:
        fail("%s failed: %s" % (" ".join(command), result.stderr.strip()))
    return result.stdout


def file_hash(path: str, algorithm: str) -> str:
    digest = hashlib.new(algorithm)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def wrap(text: str, indent: str, more: str | None = None) -> list[str]:
    # lines of at most 92 characters; the lines after the first indented by "more"
    more = indent if more is None else more
    words = text.split()
    lines = []
    line = indent
    for word in words:
        if len(line) + len(word) + 1 > 92 and line.strip():
            lines.append(line.rstrip())
            line = more
        line += word + " "
    if line.strip():
        lines.append(line.rstrip())
    return lines


def indented(text: str) -> list[str]:
    return ["     " + line if line else "" for line in text.splitlines()]
