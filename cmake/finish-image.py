#!/usr/bin/python3
"""The last step of the host's link: makes its resource section read-only (gnu ld and
objcopy mark every .rsrc writable), gives it a time stamp that is a hash of its content, and
writes its checksum again.  Changes nothing else, so the file stays the same bytes for the
same input.
    finish-image.py <exe>

The time stamp: a symbol store files an executable, and a crash dump names it, by its
header's time stamp and image size alone, so two builds of one size must not share a stamp,
and one build must keep its stamp from any clone.  An image that lld linked with /Brepro
carries its hash in the time stamps of its debug directory's entries: the header gets that
one back (objcopy writes the header's anew).  Another image gets the first four bytes of the
SHA-256 of its content, taken with the stamp and the checksum at zero.  An image without
resources (the update kit's) says so, and is then held to having none:
    finish-image.py --no-resources <dll or exe>"""
import hashlib
import struct
import sys

IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_DEBUG_TYPE_REPRO = 16
DEBUG_DIRECTORY = 6


def checksum(image):
    """The PE header's checksum of an image whose checksum field holds zero: the 16-bit
    one's-complement sum of the file, plus its length."""
    total = 0
    for (word,) in struct.iter_unpack("<H", image + b"\0" * (len(image) % 2)):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def rva_to_offset(image, first_section, sections, rva):
    for n in range(sections):
        header = first_section + 40 * n
        size, address, raw_size, raw_at = struct.unpack_from("<IIII", image, header + 8)
        if address <= rva < address + max(size, raw_size):
            return raw_at + rva - address
    return None


def repro_stamps(image, optional, first_section, sections):
    """the time stamps of the debug directory's repro entries"""
    if struct.unpack_from("<H", image, optional)[0] != 0x20B:
        sys.exit("not a 64-bit image")
    count = struct.unpack_from("<I", image, optional + 108)[0]
    if count <= DEBUG_DIRECTORY:
        return []
    rva, size = struct.unpack_from("<II", image, optional + 112 + 8 * DEBUG_DIRECTORY)
    at = rva_to_offset(image, first_section, sections, rva) if size else None
    if at is None:
        return []
    stamps = []
    for entry in range(at, at + size, 28):
        stamp, kind = struct.unpack_from("<4xI4xI", image, entry)
        if kind == IMAGE_DEBUG_TYPE_REPRO:
            stamps.append(stamp)
    return stamps


def main(path, resources=1):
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
    if sealed != resources:
        sys.exit(f"{path}: {sealed} resource sections, not {resources}")
    checksum_at = optional + 64
    stamp_at = pe + 8
    struct.pack_into("<I", image, checksum_at, 0)
    stamps = repro_stamps(image, optional, first_section, sections)
    if stamps:
        if len(set(stamps)) != 1 or stamps[0] == 0:
            sys.exit(f"{path}: the repro entries disagree or hold no hash: {stamps}")
        stamp = stamps[0]
    else:
        struct.pack_into("<I", image, stamp_at, 0)
        # zero is what an unstamped image holds: a hash that gives zero takes one
        stamp = struct.unpack_from("<I", hashlib.sha256(image).digest())[0] or 1
    struct.pack_into("<I", image, stamp_at, stamp)
    struct.pack_into("<I", image, checksum_at, checksum(bytes(image)))
    open(path, "wb").write(image)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--no-resources":
        main(sys.argv[2], resources=0)
    elif len(sys.argv) == 2:
        main(sys.argv[1])
    else:
        sys.exit(__doc__)
