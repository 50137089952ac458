#!/usr/bin/python3
"""Makes the resource section of a linked executable read-only and writes its checksum
again: gnu ld marks every .rsrc writable.  Changes nothing else, so the file stays the
same bytes for the same input.
    seal-resources.py <exe>"""
import struct
import sys

IMAGE_SCN_MEM_WRITE = 0x80000000


def checksum(image):
    """The PE header's checksum of an image whose checksum field holds zero: the 16-bit
    one's-complement sum of the file, plus its length."""
    total = 0
    for (word,) in struct.iter_unpack("<H", image + b"\0" * (len(image) % 2)):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def main(path):
    image = bytearray(open(path, "rb").read())
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"{path}: not a PE image")
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    first_section = optional + optional_size
    sealed = 0
    for n in range(sections):
        header = first_section + 40 * n
        if image[header:header + 8].rstrip(b"\0") == b".rsrc":
            flags_at = header + 36
            flags = struct.unpack_from("<I", image, flags_at)[0]
            struct.pack_into("<I", image, flags_at, flags & ~IMAGE_SCN_MEM_WRITE)
            sealed += 1
    if sealed != 1:
        sys.exit(f"{path}: {sealed} resource sections, not one")
    checksum_at = optional + 64
    struct.pack_into("<I", image, checksum_at, 0)
    struct.pack_into("<I", image, checksum_at, checksum(bytes(image)))
    open(path, "wb").write(image)


if __name__ == "__main__":
    main(sys.argv[1])
