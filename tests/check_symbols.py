#!/usr/bin/python3
"""Checks that the symbols a build writes beside zenthaHost.exe are that executable's own,
and that a return address read from a running agent's stack resolves, with them and the
tools one reads a dump with, to the agent's window procedure.

  check_symbols.py <exe> <agent-stack exe> [--runner <path>] --addr2line <path>
  check_symbols.py <exe> <agent-stack exe> [--runner <path>] --pdbutil <path> --symbolizer <path>
"""
import argparse
import re
import struct
import subprocess
import sys
import unittest
import zlib
from pathlib import Path

import pefile

parser = argparse.ArgumentParser()
parser.add_argument("exe")
parser.add_argument("agent_stack")
parser.add_argument("--runner")
parser.add_argument("--addr2line")
parser.add_argument("--pdbutil")
parser.add_argument("--symbolizer")
ARGS, rest = parser.parse_known_args()
sys.argv[1:] = rest
EXE = Path(ARGS.exe)
CHECKOUT = Path(__file__).resolve().parent.parent
DEBUG_TYPE_CODEVIEW = 2


def section_name(pe, section):
    """a section's name; a long one (/4) is read from the string table"""
    name = section.Name.rstrip(b"\0").decode()
    if not name.startswith("/"):
        return name
    header = pe.FILE_HEADER
    strings = header.PointerToSymbolTable + 18 * header.NumberOfSymbols
    start = strings + int(name[1:])
    data = bytes(pe.__data__)
    return data[start:data.index(b"\0", start)].decode()


def debug_link(pe):
    """(file name, crc) of the .gnu_debuglink section, or None"""
    for section in pe.sections:
        if section_name(pe, section) == ".gnu_debuglink":
            data = section.get_data()
            name = data[:data.index(b"\0")]
            crc_at = (len(name) + 1 + 3) & ~3
            return name.decode(), struct.unpack_from("<I", data, crc_at)[0]
    return None


def codeview(pe):
    """(guid as text, age, pdb name) that the executable names, or None"""
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        if entry.struct.Type == DEBUG_TYPE_CODEVIEW and entry.entry is not None:
            cv = entry.entry
            guid = "%08X-%04X-%04X-%02X%02X-%s" % (
                cv.Signature_Data1, cv.Signature_Data2, cv.Signature_Data3,
                cv.Signature_Data4, cv.Signature_Data5, cv.Signature_Data6.hex().upper())
            return guid, cv.Age, cv.PdbFileName.rstrip(b"\0").decode()
    return None


def frames(addresses, pe):
    """for each address (an offset from the image's base), the functions its code lies in,
    innermost first, inlined ones included, with their files"""
    base = pe.OPTIONAL_HEADER.ImageBase
    hexes = ["0x%x" % (base + a) for a in addresses]
    if ARGS.addr2line:
        out = subprocess.run([ARGS.addr2line, "-a", "-f", "-i", "-C", "-e", str(EXE)] + hexes,
                             capture_output=True, text=True, check=True).stdout
        groups = re.split(r"^0x[0-9a-f]+\n", out, flags=re.M)[1:]
        lines = [g.splitlines() for g in groups]
    else:
        out = subprocess.run([ARGS.symbolizer, "--obj=" + str(EXE)] + hexes,
                             capture_output=True, text=True, check=True).stdout
        lines = [g.splitlines() for g in out.strip("\n").split("\n\n")]
    return [list(zip(g[0::2], g[1::2])) for g in lines]


class Symbols(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(str(EXE))

    def test_the_executable_is_stripped(self):
        names = [section_name(self.pe, s) for s in self.pe.sections]
        self.assertEqual([n for n in names if n.startswith(".debug")], [])
        self.assertEqual(self.pe.FILE_HEADER.NumberOfSymbols, 0)

    def test_the_executable_names_symbols_that_are_its_own(self):
        if ARGS.addr2line:
            link = debug_link(self.pe)
            self.assertIsNotNone(link, "no .gnu_debuglink section")
            name, crc = link
            # a bare name: gdb looks beside the executable, and no build folder is recorded
            self.assertEqual(name, "zenthaHost.debug")
            debug_file = EXE.parent / name
            self.assertEqual(zlib.crc32(debug_file.read_bytes()), crc,
                             f"{debug_file} is not the debug file the executable names")
            # a time in it would change its crc, and so the executable, at every build
            self.assertEqual(pefile.PE(str(debug_file), fast_load=True).FILE_HEADER.TimeDateStamp, 0,
                             f"{debug_file} carries the time it was written")
        else:
            cv = codeview(self.pe)
            self.assertIsNotNone(cv, "no codeview record in the debug directory")
            guid, age, name = cv
            self.assertEqual(name, "zenthaHost.pdb")
            summary = subprocess.run([ARGS.pdbutil, "dump", "-summary", str(EXE.parent / name)],
                                     capture_output=True, text=True, check=True).stdout
            self.assertIn("GUID: {%s}" % guid, summary)
            self.assertRegex(summary, r"\n\s*Age: %d\n" % age)

    def test_no_path_of_the_checkout_in_the_executable(self):
        checkout = str(CHECKOUT).encode()
        self.assertFalse(checkout in bytes(self.pe.__data__), f"{CHECKOUT} is in {EXE}")
        # the debug file's crc, and the pdb's guid (a hash of its contents), are in the
        # executable: a path of the checkout in either would make it differ between clones
        symbols = EXE.parent / ("zenthaHost.debug" if ARGS.addr2line else "zenthaHost.pdb")
        self.assertFalse(checkout in symbols.read_bytes(), f"{CHECKOUT} is in {symbols}: "
                         "it, and so the executable, would differ between clones")

    def test_an_address_on_a_running_agents_stack_resolves_to_its_window_procedure(self):
        command = ([ARGS.runner] if ARGS.runner else []) + [ARGS.agent_stack]
        run = subprocess.run(command, capture_output=True, text=True, timeout=90)
        self.assertEqual(run.returncode, 0, f"agent-stack failed: {run.stderr}")
        addresses = [int(m, 16) for m in re.findall(r"^return (0x[0-9a-f]+)\r?$", run.stdout,
                                                    flags=re.M)]
        self.assertTrue(addresses, f"agent-stack printed no address: {run.stdout}")
        resolved = frames(addresses, self.pe)
        self.assertEqual(len(resolved), len(addresses))
        hits = [(hex(a), f) for a, f in zip(addresses, resolved)
                if any(fn.startswith("tray_window_proc(") and
                       "src/tray/tray_window.cpp:" in where for fn, where in f)]
        print("in the window procedure:", hits[:1], file=sys.stderr)
        self.assertTrue(hits, "no return address on the agent's stack resolves to "
                              f"tray_window_proc: {list(zip(map(hex, addresses), resolved))}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
