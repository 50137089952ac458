"""What every step of the bill shares: how it stops, how it runs a tool, how it hashes a file."""
# what every step of the bill shares: how it stops, how it runs a tool, how it hashes
import hashlib
import os
import subprocess

# how the bill is named in its messages and among the sbom's tools
SCRIPT = "tools/release/bill"
TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))


class BillError(Exception):
    """A reason the bill cannot be made; its message says what to read or change."""


def fail(message):
    raise BillError(message)


def run(command, cwd=None):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd)
    if result.returncode != 0:
        fail("%s failed: %s" % (" ".join(command), result.stderr.strip()))
    return result.stdout


def file_hash(path, algorithm):
    digest = hashlib.new(algorithm)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()
